// The Euclidean minimum spanning tree, and the single-linkage dendrogram it
// gives.
//
// Why one edge per well-separated pair is enough. Let the pair (A, B) be
// well separated with s >= 2: both groups lie in balls of radius r (the
// larger radius) whose centers are more than (s + 2) r apart, so every edge
// between A and B is longer than s r >= 2 r, while two points of one group
// are at most 2 r apart. Let pq be an edge of the minimum spanning tree T*
// that Kruskal's algorithm takes when it meets the edges in EdgeBefore order
// (length, then i, then j; the tree this file returns), with p in A and q in
// B. Removing pq splits T* into a part P holding p and a part Q holding q,
// and pq is the first edge across that cut. A point a of A lies in P: if it
// lay in Q, the edge pa, shorter than pq, would cross the cut before it.
// Likewise B lies in Q. So every edge between A and B crosses the cut, and pq
// is the first of them in EdgeBefore order: the pair's bichromatic closest
// pair. All of this holds for the computed lengths, which are what Kruskal's
// algorithm compares: the test asks that a lower bound on every computed
// distance between the groups (BallDistanceBound, which allows for the
// rounding of the centers, radii and distances) exceed 2 (1 + 2^-20) times
// the larger radius, so more than any computed distance within a group.
//
// Kruskal's algorithm then runs on those edges, in rounds by a threshold
// rho: a round finds every edge of length at most rho between points that
// are not joined yet (a pair's closest such pair, each pair reached by the
// decomposition's descent from the two children of every node whose points
// are not all joined), sorts them and joins. After the round, any two points
// at most rho apart are joined, so the next round's edges come after this
// round's in the order, and the whole is Kruskal's algorithm over the
// pairs' closest pairs, which holds T*. Node pairs that are all joined, or
// farther apart than rho, are dropped before they are searched; nothing is
// kept from round to round but the forest. rho is a quantile of the
// distances of the leaf-order neighbours (points k and k + 1 of the tree's
// order) that are not yet joined, so each round joins a fixed share of
// those neighbours (every tree has one that is not in it): O(log n) rounds.
#include <algorithm>
#include <cstddef>
#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "bccp.h"
#include "dyad.h"
#include "threads.h"

namespace {

constexpr double kSeparation = 2.0 * (1.0 + 1.0 / (1 << 20));

// The quantiles of the unjoined neighbours' distances that make the
// thresholds: the first round joins about half of the points' neighbours;
// later rounds, whose edges grow longer and more numerous per tree, take
// smaller steps (measured on uniform points in 2-D and 3-D).
constexpr double kFirstQuantile = 0.5;
constexpr double kLaterQuantile = 0.25;

inline bool IsLeaf(const split_tree& t, int32_t node) { return t.left[node] < 0; }

// The separation test of the decomposition with kSeparation, for nodes
// whose centers are `centers` apart, made safe from rounding: both balls
// take the larger radius, and the balls' distance is BallDistanceBound's,
// below every computed distance between the two groups. Computed distances
// within a group are at most the box's diameter 2 rmax, rounded, so below
// kSeparation * rmax.
inline bool Separated(const split_tree& t, int32_t u, int32_t v, double centers, double center_slack) {
  const double rmax = std::max(t.radius[u], t.radius[v]);
  return BallDistanceBound(centers, rmax, rmax, t.dim, center_slack) > rmax * kSeparation;
}

// A forest over point ids: union by size, finds that halve their paths.
struct forest {
  owned_array<int32_t> parent;
  owned_array<int32_t> size;

  explicit forest(int32_t n) : parent(static_cast<std::size_t>(n)), size(static_cast<std::size_t>(n)) {
    for (int32_t x = 0; x < n; ++x) {
      parent[x] = x;
      size[x] = 1;
    }
  }
  int32_t Find(int32_t x) {
    while (parent[x] != x) {
      parent[x] = parent[parent[x]];
      x = parent[x];
    }
    return x;
  }
  // Whether x and y were apart (and are joined now).
  bool Join(int32_t x, int32_t y) {
    x = Find(x);
    y = Find(y);
    if (x == y) return false;
    if (size[x] < size[y]) std::swap(x, y);
    parent[y] = x;
    size[x] += size[y];
    return true;
  }
};

// The state of the rounds.
struct growing_tree {
  const split_tree& t;
  const leaf_points& points;
  forest joined;
  owned_array<int32_t> of_point;     // per id, the root of its tree after the last round
  owned_array<int32_t> of_node;      // per node, a point id whose tree holds all its points, or -1
  std::vector<int32_t> open_nodes;   // the inner nodes whose points are not all joined, descending
  owned_array<double> neighbour_gap; // RowDistance of leaf-order points k and k + 1
  int32_t trees;                     // trees of the forest

  component_view View() const { return component_view{of_point.data(), of_node.data()}; }
};

growing_tree StartForest(const split_tree& t, const leaf_points& points) {
  const int32_t n = t.n;
  const std::size_t nodes = 2 * static_cast<std::size_t>(n) - 1;
  growing_tree g{t, points, forest(n), owned_array<int32_t>(static_cast<std::size_t>(n)),
                 owned_array<int32_t>(nodes), {}, owned_array<double>(static_cast<std::size_t>(n - 1)), n};
  for (int32_t x = 0; x < n; ++x) g.of_point[x] = x;
  for (std::size_t k = nodes; k-- > 0;) {
    g.of_node[k] = IsLeaf(t, static_cast<int32_t>(k)) ? t.order[t.start[k]] : -1;
    if (!IsLeaf(t, static_cast<int32_t>(k))) g.open_nodes.push_back(static_cast<int32_t>(k));
  }
  const int dim = t.dim;
  for (int32_t k = 0; k + 1 < n; ++k) {
    g.neighbour_gap[k] = RowDistance(points.coords.data() + static_cast<std::size_t>(k) * dim,
                                     points.coords.data() + static_cast<std::size_t>(k + 1) * dim, dim);
  }
  return g;
}

// The distance of the leaf-order neighbours not yet joined at this quantile.
double NextThreshold(const growing_tree& g, run_state& run) {
  step_counter steps{run};
  std::vector<double> gaps;
  for (int32_t k = 0; k + 1 < g.t.n; ++k) {
    steps.Step();
    if (g.of_point[g.t.order[k]] != g.of_point[g.t.order[k + 1]]) gaps.push_back(g.neighbour_gap[k]);
  }
  const double quantile = g.trees == g.t.n ? kFirstQuantile : kLaterQuantile;
  auto middle = gaps.begin() + static_cast<std::ptrdiff_t>(static_cast<double>(gaps.size() - 1) * quantile);
  std::nth_element(gaps.begin(), middle, gaps.end());
  return *middle;
}

// Scratch space of one thread's searches.
struct search_space {
  std::vector<descent_step> pairs;
  std::vector<descent_step> bccp;
};

// Appends to `out` the closest pair (not joined, at most rho long) of every
// well-separated pair between the children of node u.
void EdgesBelow(const growing_tree& g, int32_t u, double rho, search_space& space,
                std::vector<weighted_edge>& out, step_counter& steps) {
  const split_tree& t = g.t;
  const component_view view = g.View();
  std::vector<descent_step>& todo = space.pairs;
  todo.clear();
  todo.push_back(descent_step{t.left[u], t.right[u], 0.0});
  while (!todo.empty()) {
    const descent_step step = todo.back();
    todo.pop_back();
    steps.Step();
    const int32_t a = step.u;
    const int32_t b = step.v;
    const int32_t ca = view.of_node[a];
    const int32_t cb = view.of_node[b];
    if (ca >= 0 && cb >= 0 && view.of_point[ca] == view.of_point[cb]) continue;
    const double centers = CenterDistance(t, a, b);
    if (BallDistanceBound(centers, t.radius[a], t.radius[b], t.dim, g.points.center_slack) > rho) continue;
    const bool both_leaves = IsLeaf(t, a) && IsLeaf(t, b);
    if (both_leaves || Separated(t, a, b, centers, g.points.center_slack)) {
      weighted_edge best = NoEdgeBeyond(rho);
      // Small pairs, the most numerous, skip the descent's bookkeeping.
      if (static_cast<int64_t>(t.stop[a] - t.start[a]) * (t.stop[b] - t.start[b]) <= kPointByPoint) {
        PointByPoint(g.points, &view, a, b, &best);
      } else {
        ClosestBetween(g.points, &view, a, b, &best, space.bccp, steps);
      }
      if (Found(best)) out.push_back(best);
      continue;
    }
    // The decomposition's rule: the node with the larger radius splits.
    const bool split_a = IsLeaf(t, b) || (!IsLeaf(t, a) && t.radius[a] > t.radius[b]);
    if (split_a) {
      todo.push_back(descent_step{t.right[a], b, 0.0});
      todo.push_back(descent_step{t.left[a], b, 0.0});
    } else {
      todo.push_back(descent_step{a, t.right[b], 0.0});
      todo.push_back(descent_step{a, t.left[b], 0.0});
    }
  }
}

// Every edge of one round, in no particular order.
std::vector<weighted_edge> RoundEdges(const growing_tree& g, double rho, run_state& run) {
  const std::vector<int32_t>& nodes = g.open_nodes;
  // A round over few nodes is over before a team would start.
  const int blocks = run.threads <= 1 || nodes.size() < kTeamFrom ? 1 : 64 * run.threads;
  std::vector<std::vector<weighted_edge>> found(static_cast<std::size_t>(blocks));
  const int threads = blocks == 1 ? 1 : run.threads;
  run_state round(run_options{threads, run.stop_requested, run.stop_data});
  RunTeam(round, [&] {
    ForEachTask(round, blocks, [&](int b) {
      search_space space;
      step_counter steps{round};
      const std::size_t first = nodes.size() * b / blocks;
      const std::size_t last = nodes.size() * (b + 1) / blocks;
      for (std::size_t k = first; k < last; ++k) EdgesBelow(g, nodes[k], rho, space, found[b], steps);
    });
  });
  std::size_t total = 0;
  for (const auto& part : found) total += part.size();
  std::vector<weighted_edge> out;
  out.reserve(total);
  for (auto& part : found) {
    out.insert(out.end(), part.begin(), part.end());
    std::vector<weighted_edge>().swap(part);
  }
  return out;
}

// Kruskal's algorithm over one round's edges, sorted; the tree's edges go to
// `tree`. Then the forest's roots and the nodes that became whole.
void JoinRound(growing_tree& g, const std::vector<weighted_edge>& edges, std::vector<weighted_edge>& tree,
               run_state& run) {
  // Long loops on the calling thread: stop checks as in the searches.
  step_counter steps{run};
  for (const weighted_edge& e : edges) {
    steps.Step();
    if (g.joined.Join(e.i, e.j)) {
      tree.push_back(e);
      --g.trees;
    }
  }
  for (int32_t x = 0; x < g.t.n; ++x) {
    steps.Step();
    g.of_point[x] = g.joined.Find(x);
  }
  std::vector<int32_t> still_open;
  for (const int32_t u : g.open_nodes) {
    steps.Step();
    const int32_t a = g.of_node[g.t.left[u]];
    const int32_t b = g.of_node[g.t.right[u]];
    if (a >= 0 && b >= 0 && g.of_point[a] == g.of_point[b]) {
      g.of_node[u] = a;
    } else {
      still_open.push_back(u);
    }
  }
  g.open_nodes.swap(still_open);
}

// The tree of `count` distinct points, by their numbers, in EdgeBefore order.
std::vector<weighted_edge> TreeOfDistinct(const double* rows, int32_t count, int dim, const run_options& options) {
  std::vector<weighted_edge> tree;
  if (count < 2) return tree;
  const split_tree t = SplitTreeOfRows(count, dim, rows, static_cast<std::size_t>(count), options);
  const leaf_points points = LeafPoints(t, rows, options);
  growing_tree g = StartForest(t, points);
  run_state run(ForWork(options, static_cast<std::size_t>(count)));
  tree.reserve(static_cast<std::size_t>(count) - 1);
  while (g.trees > 1) {
    CheckStop(run);
    const double rho = NextThreshold(g, run);
    std::vector<weighted_edge> edges = RoundEdges(g, rho, run);
    SortEdges(edges.data(), edges.size(), run_options{run.threads, run.stop_requested, run.stop_data});
    CheckStop(run);
    JoinRound(g, edges, tree, run);
  }
  return tree;
}

// The edges joining each repeated row to its first occurrence, in EdgeBefore
// order.
std::vector<weighted_edge> RepeatEdges(const distinct_rows& distinct, int n) {
  std::vector<weighted_edge> out;
  if (!distinct.repeats) return out;
  for (int32_t r = 0; r < n; ++r) {
    if (distinct.first_of[r] != r) out.push_back(weighted_edge{0.0, distinct.first_of[r], r});
  }
  std::sort(out.begin(), out.end(), EdgeBefore);
  return out;
}

}  // namespace

owned_array<weighted_edge> EuclideanMst(const double* coords, int n, int dim, const run_options& options) {
  CheckGraphInput(coords, n, dim, kSeparation);
  const distinct_rows distinct = DistinctRows(coords, n, dim, options);
  std::vector<weighted_edge> tree = TreeOfDistinct(distinct.Rows(coords), distinct.count, dim, options);
  // Numbers of distinct rows ascend with their first rows: the order holds.
  for (weighted_edge& e : tree) {
    e.i = distinct.Row(e.i);
    e.j = distinct.Row(e.j);
  }
  // The edges ascend: the first would be 0 long, or the first of the
  // infinite ones, if any length left double precision.
  if (!tree.empty()) {
    CheckEdgeLength(tree.front(), true);
    const auto infinite = std::partition_point(tree.begin(), tree.end(),
                                               [](const weighted_edge& e) { return !std::isinf(e.length); });
    if (infinite != tree.end()) CheckEdgeLength(*infinite, true);
  }
  const std::vector<weighted_edge> repeats = RepeatEdges(distinct, n);
  owned_array<weighted_edge> out(tree.size() + repeats.size());
  std::merge(tree.begin(), tree.end(), repeats.begin(), repeats.end(), out.data(), EdgeBefore);
  return out;
}

owned_array<double> SingleLinkage(const weighted_edge* mst, int n, const run_options& options) {
  const std::size_t merges = n < 1 ? 0 : static_cast<std::size_t>(n) - 1;
  owned_array<double> z(4 * merges);
  forest joined(n);
  // The cluster each root of the forest stands for.
  owned_array<int32_t> cluster(static_cast<std::size_t>(n));
  for (int32_t x = 0; x < n; ++x) cluster[x] = x;
  run_state run(run_options{1, options.stop_requested, options.stop_data});
  step_counter steps{run};
  for (std::size_t k = 0; k < merges; ++k) {
    steps.Step();
    const int32_t a = joined.Find(mst[k].i);
    const int32_t b = joined.Find(mst[k].j);
    const int32_t ca = cluster[a];
    const int32_t cb = cluster[b];
    const int32_t size = joined.size[a] + joined.size[b];
    joined.Join(a, b);
    cluster[joined.Find(a)] = n + static_cast<int32_t>(k);
    double* row = z.data() + 4 * k;
    row[0] = std::min(ca, cb);
    row[1] = std::max(ca, cb);
    row[2] = mst[k].length;
    row[3] = size;
  }
  return z;
}
