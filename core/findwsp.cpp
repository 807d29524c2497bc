// The pair decomposition: the separation test, the search over node pairs and
// the collection of a node's points.
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include "dyad.h"

namespace {

// rmax and the distance of the centers, both exactly as the separation test
// computes them: squares added in ascending dimension order from 0.0.
inline void MeasurePair(const tree_node* u, const tree_node* v, int dim, double* rmax,
                        double* dist) {
  *rmax = (v->radius > u->radius) ? v->radius : u->radius;
  double sum = 0.0;
  for (int i = 0; i < dim; ++i) {
    const double diff = u->center[i] - v->center[i];
    sum = sum + diff * diff;
  }
  *dist = std::sqrt(sum);
}

inline bool Separated(const tree_node* u, const tree_node* v, double s, int dim) {
  double rmax;
  double dist;
  MeasurePair(u, v, dim, &rmax, &dist);
  const double gap = dist - (rmax + rmax);
  return gap > rmax * s;
}

inline bool IsLeaf(const tree_node* node) {
  return node->left == nullptr && node->right == nullptr;
}

// Leaves under `node` in left-to-right order, each passed through `take`.
template <class Leaf, class Take>
int CollectLeaves(tree_node* node, std::vector<Leaf>& leaves, Take take) {
  int count = 0;
  std::vector<tree_node*> todo{node};
  while (!todo.empty()) {
    tree_node* x = todo.back();
    todo.pop_back();
    if (IsLeaf(x)) {
      leaves.push_back(take(x->leaf_point));
      ++count;
      continue;
    }
    if (x->right != nullptr) todo.push_back(x->right);
    if (x->left != nullptr) todo.push_back(x->left);
  }
  return count;
}

void AppendLeafIds(tree_node* node, std::vector<int>& ids) {
  CollectLeaves(node, ids, [](point* p) { return p->id; });
}

// One step of the search. With v null it stands for FindWSP(u); otherwise for
// FindWSP2(u, v). The points under a node are a contiguous run of the leaf
// order: `ids` from its offset, num_points of them.
struct SearchStep {
  tree_node* u;
  tree_node* v;
  int32_t u_offset;
  int32_t v_offset;
};

std::string Describe(const tree_node* leaf) {
  return leaf->leaf_point != nullptr ? "point " + std::to_string(leaf->leaf_point->id) : "a point";
}

// The search must split `leaf`, which has no children: the pair's points are
// distinct (checked up front) but their distance underflowed to 0.
[[noreturn]] void ThrowInseparable(const tree_node* leaf, const tree_node* other) {
  if (IsLeaf(other)) {
    const bool in_order = leaf->leaf_point == nullptr || other->leaf_point == nullptr ||
                          leaf->leaf_point->id < other->leaf_point->id;
    throw std::invalid_argument(
        Describe(in_order ? leaf : other) + " and " + Describe(in_order ? other : leaf) +
        " cannot be separated: they are distinct, but so close together that their "
        "distance underflows to 0 in double precision");
  }
  throw std::invalid_argument(
      Describe(leaf) + " cannot be separated from its neighbours: the points are so close "
      "together that their distances underflow to 0 in double precision");
}

// Runs the search from `start` without recursion, so that deep trees cannot
// overflow the stack, and calls on_pair(step) for every separated pair. Steps
// are taken in the order the recursive search takes them: for a node, its
// left subtree, its right subtree, then the pair of its children; for an
// unseparated pair, the first child's pairs before the second's.
template <class OnPair>
void Search(SearchStep start, double s, int dim, OnPair on_pair) {
  std::vector<SearchStep> todo{start};
  while (!todo.empty()) {
    const SearchStep step = todo.back();
    todo.pop_back();
    tree_node* u = step.u;
    tree_node* v = step.v;
    if (v == nullptr) {
      if (u->leaf_point != nullptr) continue;
      const int32_t right_offset = step.u_offset + u->left->num_points;
      todo.push_back({u->left, u->right, step.u_offset, right_offset});
      todo.push_back({u->right, nullptr, right_offset, 0});
      todo.push_back({u->left, nullptr, step.u_offset, 0});
      continue;
    }
    if (Separated(u, v, s, dim)) {
      on_pair(step);
      continue;
    }
    // Split the node with the larger radius; v on equal radii.
    if (u->radius > v->radius) {
      if (IsLeaf(u)) ThrowInseparable(u, v);
      const int32_t right_offset = step.u_offset + u->left->num_points;
      todo.push_back({u->right, v, right_offset, step.v_offset});
      todo.push_back({u->left, v, step.u_offset, step.v_offset});
    } else {
      if (IsLeaf(v)) ThrowInseparable(v, u);
      const int32_t right_offset = step.v_offset + v->left->num_points;
      todo.push_back({u, v->right, step.u_offset, right_offset});
      todo.push_back({u, v->left, step.u_offset, step.v_offset});
    }
  }
}

// Appends the pairs found from `start`. A first pass only counts them, so
// that the result is sized once (no regrowth of a vector of millions of
// pairs) and an inseparable input is refused before the listing allocates.
int SearchPairs(SearchStep start, const std::vector<int>& ids, double s, int dim,
                PairList& result) {
  std::size_t count = 0;
  Search(start, s, dim, [&count](const SearchStep&) { ++count; });
  result.reserve(result.size() + count);
  Search(start, s, dim, [&ids, &result](const SearchStep& step) {
    const auto u_ids = ids.begin() + step.u_offset;
    const auto v_ids = ids.begin() + step.v_offset;
    result.emplace_back(std::vector<int>(u_ids, u_ids + step.u->num_points),
                        std::vector<int>(v_ids, v_ids + step.v->num_points));
  });
  return static_cast<int>(count);
}

}  // namespace

bool wellsep(tree_node* u, tree_node* v, double s, int dim, double& distance, double& ratio) {
  double rmax;
  double dist;
  MeasurePair(u, v, dim, &rmax, &dist);
  distance = dist;
  const double gap = dist - (rmax + rmax);
  ratio = (rmax != 0.0) ? gap / rmax : -1.0;
  return gap > rmax * s;
}

int FindWSP(tree_node* node, double s, int dim, PairList& result) {
  std::vector<int> ids;
  ids.reserve(static_cast<std::size_t>(node->num_points));
  AppendLeafIds(node, ids);
  return SearchPairs({node, nullptr, 0, 0}, ids, s, dim, result);
}

int FindWSP2(tree_node* u, tree_node* v, double s, int dim, PairList& result) {
  std::vector<int> ids;
  AppendLeafIds(u, ids);
  const int32_t v_offset = static_cast<int32_t>(ids.size());
  AppendLeafIds(v, ids);
  return SearchPairs({u, v, 0, v_offset}, ids, s, dim, result);
}

int dfs(tree_node* node, std::vector<point*>& leaves) {
  return CollectLeaves(node, leaves, [](point* p) { return p; });
}

int dfs(tree_node* node, std::vector<double*>& leaves) {
  return CollectLeaves(node, leaves, [](point* p) { return p->coord.data(); });
}

void save_indices(std::vector<point*>& first, std::vector<point*>& second, PairList& result) {
  std::pair<std::vector<int>, std::vector<int>> pair;
  pair.first.reserve(first.size());
  for (const point* p : first) pair.first.push_back(p->id);
  pair.second.reserve(second.size());
  for (const point* p : second) pair.second.push_back(p->id);
  result.push_back(std::move(pair));
}
