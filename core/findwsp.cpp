// The pair decomposition: the separation test, the search over node pairs and
// the collection of a node's points.
#include <algorithm>
#include <cmath>
#include <vector>

#include "stages.h"
#include "threads.h"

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

// The subtrees under `roots` as one split_tree: each in pre-order after the
// one before, the leaves' ids in `order` in left-to-right order. A node is a
// leaf when its leaf_point is set, as the search tells them apart.
split_tree Flatten(const std::vector<tree_node*>& roots, int dim) {
  std::size_t nodes = 0;
  std::size_t leaves = 0;
  std::vector<const tree_node*> todo;
  for (const tree_node* root : roots) {
    todo.assign(1, root);
    while (!todo.empty()) {
      const tree_node* x = todo.back();
      todo.pop_back();
      ++nodes;
      if (x->leaf_point != nullptr) {
        ++leaves;
      } else {
        todo.push_back(x->right);
        todo.push_back(x->left);
      }
    }
  }
  split_tree t = NewSplitTree(leaves, nodes, dim);

  // Pre-order: a node's left child is visited right after it, its right
  // child once the left subtree is done.
  struct visit {
    const tree_node* node;
    int32_t parent;
    bool is_right;
  };
  std::vector<visit> stack;
  int32_t next = 0;
  int32_t position = 0;
  for (const tree_node* root : roots) {
    stack.assign(1, visit{root, -1, false});
    while (!stack.empty()) {
      const visit v = stack.back();
      stack.pop_back();
      const int32_t i = next++;
      if (v.parent >= 0) (v.is_right ? t.right : t.left)[v.parent] = i;
      const tree_node* x = v.node;
      for (int j = 0; j < dim; ++j) t.center[static_cast<std::size_t>(i) * dim + j] = x->center[j];
      t.radius[i] = x->radius;
      t.start[i] = position;
      if (x->leaf_point != nullptr) {
        t.order[position++] = x->leaf_point->id;
        t.left[i] = -1;
        t.right[i] = -1;
      } else {
        stack.push_back(visit{x->right, i, true});
        stack.push_back(visit{x->left, i, false});
      }
    }
  }
  // A subtree's leaves end where its right subtree's end.
  for (std::size_t k = nodes; k-- > 0;) t.stop[k] = t.left[k] < 0 ? t.start[k] + 1 : t.stop[t.right[k]];
  return t;
}

// Appends the pairs, as id vectors, to result; on failure leaves it as it was.
void AppendPairs(const split_tree& t, const owned_array<node_pair>& pairs, PairList& result) {
  const std::size_t before = result.size();
  result.resize(before + pairs.size());
  const int32_t* order = t.order.data();
  auto fill = [&](std::size_t first, std::size_t last) {
    for (std::size_t k = first; k < last; ++k) {
      const node_pair p = pairs[k];
      auto& out = result[before + k];
      out.first.assign(order + t.start[p.first], order + t.stop[p.first]);
      out.second.assign(order + t.start[p.second], order + t.stop[p.second]);
    }
  };
  try {
    run_state run(ForWork(DefaultRunOptions(), pairs.size()));
    const std::size_t block = 1 << 14;
    const std::size_t blocks = (pairs.size() + block - 1) / block;
    RunTeam(run, [&] {
      ForEachTask(run, static_cast<int>(blocks), [&](int b) {
        const std::size_t first = static_cast<std::size_t>(b) * block;
        fill(first, std::min(first + block, pairs.size()));
      });
    });
  } catch (...) {
    result.resize(before);
    throw;
  }
}

int SearchAndList(const std::vector<tree_node*>& roots, double s, int dim, PairList& result) {
  const split_tree t = Flatten(roots, dim);
  const int32_t second_root = roots.size() == 2 ? 2 * (t.stop[0] - t.start[0]) - 1 : -1;
  const owned_array<node_pair> pairs =
      SearchPairs(t, 0, second_root, s, ForWork(DefaultRunOptions(), static_cast<std::size_t>(t.n)));
  AppendPairs(t, pairs, result);
  return static_cast<int>(pairs.size());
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
  return SearchAndList({node}, s, dim, result);
}

int FindWSP2(tree_node* u, tree_node* v, double s, int dim, PairList& result) {
  return SearchAndList({u, v}, s, dim, result);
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
