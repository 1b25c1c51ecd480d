// The nearby-points form of an arbitrary line: instead of interpolating a
// trace at every point, return the grid traces around the line themselves,
// each once, in the order the line reaches them.
//
// Around a point that sits on a grid node that node alone is near; around
// any other point the four corners of its grid cell are, in the order
// (il0, cl0), (il0, cl0 + step), (il0 + step, cl0), (il0 + step, cl0 + step).
// Consecutive points share corners, and a line that doubles back crosses
// cells it already passed, so every node is remembered once produced: one
// growable bit array of crossline values per inline.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "query/arbline_walk.h"
#include "query/bitarray.h"

namespace zemio {

struct arbline_node {
  int32_t il = 0;
  int32_t cl = 0;
  bool in_grid = false;  // inside the grid's extents
  bool operator==(const arbline_node &) const = default;
};

// The nodes near one point (one or four), before duplicates are removed.
// Nodes whose values do not fit 32 bits (a vertex far outside any grid)
// cannot be a location at all and are left out.
std::vector<arbline_node> arbline_nodes_near(double il, double cl, const arbline_grid &grid);

// Remembers the nodes already produced during one query.
//
// The fourth dimension and the time window are not part of a node: a query
// that runs a fourth-dimension range inside every point visits each value
// of it for the nodes the point newly reached, so the key is the location
// alone.  Nodes inside the grid are kept in bit arrays, whose size follows
// the grid's extents; the few outside it (only ever written as NaN traces,
// and only when padding is asked for) are kept in a plain set, so a line
// with a vertex far off the grid cannot make a bit array span the whole
// 32-bit range.
class arbline_seen_nodes {
 public:
  // True the first time a node is offered; it is then remembered.
  bool first_time(const arbline_node &node);

 private:
  std::unordered_map<int32_t, std::unique_ptr<d_bit_array>> in_grid_;
  std::set<std::pair<int32_t, int32_t>> off_grid_;
};

// The nodes near a point that no earlier point of the same query produced.
std::vector<arbline_node> arbline_new_nodes_near(double il, double cl, const arbline_grid &grid,
                                                 arbline_seen_nodes &seen);

}  // namespace zemio
