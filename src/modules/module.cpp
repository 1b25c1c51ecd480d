/*
 * Maps format names to tables of function pointers, builds instances from those tables and
 * forwards calls to them. A table must be registered before its name can be looked up; the
 * instance then carries the table's pointer, and each later call reaches the format through it.
 * Operations a caller cannot do without pass check_callable first, while optional ones give a
 * neutral result when their slot is null.
 */
#include "modules/module.h"

#include <cstdlib>
#include <map>
#include <unordered_map>

namespace zemio {

namespace {

// Registry iteration order is the order modules were registered in: the
// format lists then read "su" before "su-bricks".
struct Registry {
  // Names are copied but tables are only pointed to, so a registered table must stay alive as long
  // as the registry.
  std::vector<std::pair<std::string, const trace_module *>> entries;
  const trace_module *find(const std::string &name) const {
    for (const auto &[n, t] : entries)
      if (n == name) return t;
    return nullptr;
  }
};
Registry *registry = nullptr;

// Misuse of an instance is a mistake in the calling code, never in the
// data: it aborts.
void check_callable(module_instance *m, const void *operation, const char *what) {
  // This test comes first because the next message reads the name through m.
  if (!m) programmer_abort("programmer error: module is NULL\n");
  if (!operation)
    programmer_abort("programmer error: no %s method for module %s\n", what, m->functions->name);
  // zemio_module_new does not set the field context, so the caller must do so before any checked
  // call, even close or get_fh.
  if (!m->field_context) programmer_abort("programmer error: module->field_context is NULL\n");
}

}  // namespace

module_instance::~module_instance() = default;

void module_deleter::operator()(module_instance *instance) const { zemio_module_destroy(instance); }

std::unique_ptr<trace_record> zemio_alloc_trace() { return std::make_unique<trace_record>(); }

void io_module_init() {
  if (!registry) registry = new Registry;  // lives for the process
}

void io_module_register(const char *name, const trace_module *functions) {
  io_module_init();
  if (registry->find(name))
    programmer_abort(
        "Programmer error: I/O module named '%s' already registered; did you copy a module but "
        "forget to give it a new name?\n",
        name);
  ZEMIO_DEBUG("registered I/O module '%s'", name);
  registry->entries.emplace_back(name, functions);
}

const trace_module *io_module_lookup(const std::string &name) {
  // Before the first registration every name is simply unknown.
  return registry ? registry->find(name) : nullptr;
}

void io_module_list() {
  io_module_init();
  const std::optional<std::string> &prefix = message_prefix();
  const bool p = prefix.has_value();
  // A prefix "abc" becomes "abc:", and the lines add a space, giving "abc:     su".
  const std::string pre = p ? *prefix + ":" : "";
  print_plain("%s    Input file formats:\n", p ? (pre + " ").c_str() : "");
  for (const auto &[name, t] : registry->entries)
    if (t->next_trace) print_plain("%s    %s\n", p ? (pre + " ").c_str() : "", name.c_str());
  print_plain("%s\n    Output file formats:\n", p ? (pre + " ").c_str() : "");
  for (const auto &[name, t] : registry->entries)
    if (t->write_trace) print_plain("%s    %s\n", p ? (pre + " ").c_str() : "", name.c_str());
}

module_ptr io_module_get(const std::string &name) {
  const trace_module *functions = io_module_lookup(name);
  if (!functions) return nullptr;
  return zemio_module_new(functions);
}

module_ptr zemio_module_new(const trace_module *functions) {
  // A module without a create hook gets the plain base instance.
  std::unique_ptr<module_instance> m =
      functions->create ? functions->create(functions) : std::make_unique<module_instance>();
  m->magic = MODULE_MAGIC;
  // Set after create has run, which is why the hook receives the table as an argument.
  m->functions = functions;
  return module_ptr(m.release());
}

void zemio_module_destroy(module_instance *instance) {
  if (!instance) return;
  // Marked first, so the destroy hook already sees the destroyed value.
  instance->magic = MODULE_MAGIC_DESTROYED;
  // The hook runs while the derived fields still exist and must leave the deletion to the next
  // line.
  if (instance->functions && instance->functions->destroy) instance->functions->destroy(instance);
  delete instance;
}

int zemio_module_open(module_instance *m, const std::string &path, int flags, ErrorSlot &error) {
  // The argument is evaluated before check_callable can reject a null m, hence the test here.
  check_callable(m, m ? reinterpret_cast<const void *>(m->functions->open) : nullptr, "open");
  return m->functions->open(m, path, flags, error);
}

int zemio_module_close(module_instance *m, ErrorSlot &error) {
  check_callable(m, m ? reinterpret_cast<const void *>(m->functions->close) : nullptr, "close");
  return m->functions->close(m, error);
}

zemio_fh *zemio_module_get_fh(module_instance *m) {
  check_callable(m, m ? reinterpret_cast<const void *>(m->functions->get_fh) : nullptr, "get_fh");
  return m->functions->get_fh(m);
}

int zemio_module_next_trace(module_instance *m, trace_record *trace, ErrorSlot &error) {
  check_callable(m, m ? reinterpret_cast<const void *>(m->functions->next_trace) : nullptr,
                 "next_trace");
  return m->functions->next_trace(m, trace, error);
}

int zemio_module_check_input(module_instance *m, ErrorSlot &error) {
  // No check_callable here: m must not be null, but the field context may still be unset.
  return m->functions->check_input ? m->functions->check_input(m, error) : 0;
}

int zemio_module_write_trace(module_instance *m, trace_record *trace, ErrorSlot &error) {
  check_callable(m, m ? reinterpret_cast<const void *>(m->functions->write_trace) : nullptr,
                 "write_trace");
  return m->functions->write_trace(m, trace, error);
}

int zemio_module_flush(module_instance *m, ErrorSlot &error) {
  return m->functions->flush ? m->functions->flush(m, error) : 0;
}

int zemio_module_set_vol_header(module_instance *m, const idx_hdr *header) {
  if (m->functions->set_vol_header) return m->functions->set_vol_header(m, header);
  // Without a slot, a null header is accepted as nothing to do; only a real header aborts.
  if (!header) return 0;
  programmer_abort("Programmer error: set_vol_header is NULL\n");
}

const idx_hdr *zemio_module_get_vol_header(module_instance *m) {
  return m->functions->get_vol_header ? m->functions->get_vol_header(m) : nullptr;
}

}  // namespace zemio
