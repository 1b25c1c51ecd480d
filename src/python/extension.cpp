// zemio._zemio: the compiled half of the Python package.
//
// A thin layer over volume_reader: it turns error records into zemio.Error,
// hands the buffers of a read to numpy without copying them, and lets go of
// the interpreter lock while the engine works, so that other Python
// threads run meanwhile.  Everything shaped for users (the Volume class,
// the header record type, summaries, Dask arrays) is in the pure-Python
// files beside it.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <csignal>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/query_fields.h"
#include "base/runtime.h"
#include "brick/builtin_modules.h"
#include "python/su_header_fields.h"
#include "python/volume_reader.h"

namespace py = pybind11;

namespace zemio::python {

namespace {

// An error record on its way to Python.
struct failure {
  Error error;
};

[[noreturn]] void raise(const ErrorSlot &error, const char *what) {
  if (error) throw failure{*error};
  throw failure{Error{ZEMIO_ERROR_DOMAIN, ZEMIO_ERROR_INCONSISTENT,
                      std::string(what) + " failed without saying why", 0}};
}

// The runtime, set up once per process.  zemio_init also takes SIGHUP,
// which the command line uses to flush a write's tiles to disk; this
// package only reads, and a hang-up should end the Python program as it
// would without zemio, so the host's own disposition is put back.
void start_runtime() {
  struct sigaction host_hangup {};
  sigaction(SIGHUP, nullptr, &host_hangup);
  zemio_init("zemio");
  sigaction(SIGHUP, &host_hangup, nullptr);
  register_builtin_modules();
}

// A vector handed to numpy: the array owns it from now on.
template <typename T>
py::array_t<T> to_array(block_vector<T> &&values, size_t rows, size_t columns) {
  auto *owned = new block_vector<T>(std::move(values));
  py::capsule owner(owned, [](void *p) { delete static_cast<block_vector<T> *>(p); });
  const std::vector<py::ssize_t> shape{static_cast<py::ssize_t>(rows),
                                       static_cast<py::ssize_t>(columns)};
  const std::vector<py::ssize_t> strides{static_cast<py::ssize_t>(columns * sizeof(T)),
                                         static_cast<py::ssize_t>(sizeof(T))};
  return py::array_t<T>(shape, strides, owned->data(), owner);
}

// Keys and values are byte strings in the index; a key that is not UTF-8
// still comes through, its odd bytes as lone surrogates.
py::str key_text(const std::string &key) {
  PyObject *text = PyUnicode_DecodeUTF8(key.data(), static_cast<Py_ssize_t>(key.size()),
                                        "surrogateescape");
  if (!text) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(text);
}

py::dict header_dict(const idx_hdr &h) {
  py::dict d;
#define ZEMIO_FIELD(name) d[#name] = h.name
  ZEMIO_FIELD(version);
  ZEMIO_FIELD(data_format);
  ZEMIO_FIELD(brick_indexed);
  ZEMIO_FIELD(hdr_bytes);
  ZEMIO_FIELD(sample_bytes);
  ZEMIO_FIELD(samples_per_brick);
  ZEMIO_FIELD(file_count);
  ZEMIO_FIELD(max_file_size);
  ZEMIO_FIELD(survey_type);
  ZEMIO_FIELD(il_anchor);
  ZEMIO_FIELD(cl_anchor);
  ZEMIO_FIELD(fourth_anchor);
  ZEMIO_FIELD(sg_il_min);
  ZEMIO_FIELD(sg_il_max);
  ZEMIO_FIELD(il_increment);
  ZEMIO_FIELD(sg_cl_min);
  ZEMIO_FIELD(sg_cl_max);
  ZEMIO_FIELD(cl_increment);
  ZEMIO_FIELD(second_field);
  ZEMIO_FIELD(fourth_field);
  ZEMIO_FIELD(sg_fourth_min);
  ZEMIO_FIELD(sg_fourth_max);
  ZEMIO_FIELD(fourth_increment);
  ZEMIO_FIELD(max_bin_count);
  ZEMIO_FIELD(il_min);
  ZEMIO_FIELD(il_max);
  ZEMIO_FIELD(cl_min);
  ZEMIO_FIELD(cl_max);
  ZEMIO_FIELD(fourth_min);
  ZEMIO_FIELD(fourth_max);
  ZEMIO_FIELD(trace_ns);
  ZEMIO_FIELD(trace_dt);
  ZEMIO_FIELD(trace_delrt);
  ZEMIO_FIELD(il_tile_width);
  ZEMIO_FIELD(cl_tile_width);
  ZEMIO_FIELD(trace_count);
  ZEMIO_FIELD(vertical_dimension);
  ZEMIO_FIELD(compression);
  ZEMIO_FIELD(optimize_gathers);
  ZEMIO_FIELD(dct_target);
#undef ZEMIO_FIELD
  return d;
}

std::unique_ptr<volume_reader> open_volume(const std::string &path,
                                           const std::optional<std::string> &line, int cache_mb) {
  ErrorSlot error;
  std::unique_ptr<volume_reader> reader;
  {
    const py::gil_scoped_release unlocked;
    reader = volume_reader::open(path, line, cache_mb, error);
  }
  if (!reader) raise(error, "opening the volume");
  return reader;
}

// (samples, raw headers or None, delay of the first sample in volume units)
py::tuple read_query(volume_reader &reader, const std::string &query_text, bool pad_query,
                     bool full_headers, bool headers, double il_spacing, double cl_spacing,
                     bool nearby_points) {
  read_options options;
  options.pad_query = pad_query;
  options.full_headers = full_headers;
  options.headers = headers;
  options.il_spacing = il_spacing;
  options.cl_spacing = cl_spacing;
  options.arbline_nearby_points = nearby_points;
  ErrorSlot error;
  std::optional<trace_block> block;
  {
    const py::gil_scoped_release unlocked;
    block = reader.read(query_text, options, error);
  }
  if (!block) raise(error, "the read");
  const size_t traces = block->traces;
  const size_t width = static_cast<size_t>(block->samples_per_trace);
  py::object raw_headers = py::none();
  if (headers) raw_headers = to_array(std::move(block->headers), traces, size_t{240});
  return py::make_tuple(to_array(std::move(block->samples), traces, width), raw_headers,
                        block->first_delay);
}

py::dict metadata(const volume_reader &reader) {
  py::dict d;
  for (const auto &[key, value] : reader.metadata()) d[key_text(key)] = py::bytes(value);
  return d;
}

void close_reader(volume_reader &reader) {
  ErrorSlot error;
  int result;
  {
    const py::gil_scoped_release unlocked;
    result = reader.close(error);
  }
  if (result != 0) raise(error, "closing the volume");
}

py::list header_fields() {
  py::list fields;
  for (const su_header_field &f : su_header_fields()) {
    const std::string format = std::string("=") + (f.is_signed ? "i" : "u") + std::to_string(f.bytes);
    fields.append(py::make_tuple(f.name, f.offset, format));
  }
  return fields;
}

// Short query names of the field numbers ("il", "cl", "cmp", ...).
py::list query_field_names() {
  py::list names;
  for (uint32_t f = 0; f < QUERY_FIELD_COUNT; ++f)
    names.append(py::make_tuple(field_defns[f].name ? field_defns[f].name : "",
                                field_defns[f].su_name ? field_defns[f].su_name : ""));
  return names;
}

}  // namespace

}  // namespace zemio::python

PYBIND11_MODULE(_zemio, m) {
  using namespace zemio::python;
  m.doc() = "The compiled part of the zemio package; use the zemio module.";
  start_runtime();

  // zemio.Error: the message is zemio's; domain, code and errno come along.
  const py::object error_type = py::exception<failure>(m, "Error");
  static PyObject *const error_class = error_type.inc_ref().ptr();  // lives with the process
  py::register_exception_translator([](std::exception_ptr thrown) {
    try {
      if (thrown) std::rethrow_exception(thrown);
    } catch (const failure &f) {
      std::string message = f.error.message;
      while (!message.empty() && message.back() == '\n') message.pop_back();
      py::object error = py::reinterpret_borrow<py::object>(error_class)(message);
      error.attr("domain") = f.error.domain;
      error.attr("code") = f.error.code;
      error.attr("errno") = f.error.system_errno;
      PyErr_SetObject(error_class, error.ptr());
    }
  });

  py::class_<volume_reader>(m, "VolumeReader")
      .def("read", &read_query, py::arg("query"), py::arg("pad_query") = false,
           py::arg("full_headers") = false, py::arg("headers") = true,
           py::arg("il_spacing") = 0.0, py::arg("cl_spacing") = 0.0,
           py::arg("nearby_points") = false)
      .def("header", [](const volume_reader &r) { return header_dict(r.header()); })
      .def("metadata", &metadata)
      .def("close", &close_reader)
      .def_property_readonly("closed", [](const volume_reader &r) { return !r.is_open(); });

  m.def("open_volume", &open_volume, py::arg("path"), py::arg("line") = py::none(),
        py::arg("cache_mb") = 2048);
  m.def("header_fields", &header_fields);
  m.def("query_field_names", &query_field_names);
}
