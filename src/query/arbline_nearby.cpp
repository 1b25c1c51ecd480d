/*
 * Turns a line position into the grid nodes around it and drops those already produced. Each axis
 * is located separately, and the corners are formed in 64 bits and narrowed only after a range
 * check. The caller's seen-set must be carried from point to point, since it alone decides which
 * nodes are fresh.
 */
#include "query/arbline_nearby.h"

#include <limits>

#include "query/arbline_interpolate.h"

namespace zemio {

namespace {

bool fits_i32(int64_t v) {
  return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max();
}

bool inside(int64_t v, const arbline_axis &axis) { return v >= axis.first && v <= axis.last; }

}  // namespace

std::vector<arbline_node> arbline_nodes_near(double il, double cl, const arbline_grid &grid) {
  const axis_position i = arbline_locate(il, grid.il);
  const axis_position c = arbline_locate(cl, grid.cl);
  std::vector<arbline_node> nodes;
  auto add = [&](int64_t n_il, int64_t n_cl) {
    if (!fits_i32(n_il) || !fits_i32(n_cl)) return;
    nodes.push_back({static_cast<int32_t>(n_il), static_cast<int32_t>(n_cl),
                     inside(n_il, grid.il) && inside(n_cl, grid.cl)});
  };
  add(i.node, c.node);
  // Exact comparison works because arbline_locate snaps near-node positions to fraction 0. One
  // zero fraction still yields all four corners.
  if (i.fraction == 0 && c.fraction == 0) return nodes;
  add(i.node, c.node + grid.cl.step);
  add(i.node + grid.il.step, c.node);
  add(i.node + grid.il.step, c.node + grid.cl.step);
  return nodes;
}

bool arbline_seen_nodes::first_time(const arbline_node &node) {
  if (!node.in_grid) return off_grid_.emplace(node.il, node.cl).second;
  std::unique_ptr<d_bit_array> &crosslines = in_grid_[node.il];
  if (!crosslines) crosslines = d_bit_array_new();
  int bit = 0;
  // A node outside the window was never stored; one inside may merely have been covered by growth,
  // so its bit must be tested too.
  if (d_bit_array_get(*crosslines, node.cl, bit) && bit) return false;
  d_bit_array_set(*crosslines, node.cl, 1);
  return true;
}

std::vector<arbline_node> arbline_new_nodes_near(double il, double cl, const arbline_grid &grid,
                                                 arbline_seen_nodes &seen) {
  std::vector<arbline_node> fresh;
  for (const arbline_node &node : arbline_nodes_near(il, cl, grid))
    if (seen.first_time(node)) fresh.push_back(node);
  return fresh;
}

}  // namespace zemio
