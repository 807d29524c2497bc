// Fair split tree construction from list sets, and the decomposition driver.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "stages.h"
#include "threads.h"

namespace {

// A list set whose headers are all null, so that it can be freed with
// FreeListSet before any of its element arrays exists.
mylist* NewListSet(int dim) {
  const std::size_t bytes = sizeof(mylist) * static_cast<std::size_t>(dim);
  mylist* lists = static_cast<mylist*>(CoreMalloc(bytes));
  std::memset(lists, 0, bytes);
  return lists;
}

// Frees a list set whose element arrays start at its lists' heads.
void FreeListSetFromHeads(mylist* lists, int dim) {
  for (int j = 0; j < dim; ++j) lists[j].block = lists[j].head;
  FreeListSet(lists, dim);
}

tree_node* NewNode(int dim, int num_points) {
  tree_node* node = static_cast<tree_node*>(CoreMalloc(sizeof(tree_node)));
  try {
    node->center = static_cast<double*>(CoreMalloc(sizeof(double) * static_cast<std::size_t>(dim)));
  } catch (...) {
    CoreFree(node);
    throw;
  }
  node->left = nullptr;
  node->right = nullptr;
  node->radius = 0.0;
  node->leaf_point = nullptr;
  node->num_points = num_points;
  return node;
}

// The sorted arrays BuildSplitTree takes, read off a list set. A point is
// numbered by the position of its element in list 0's array.
struct list_arrays {
  owned_array<double> value;
  owned_array<int32_t> number;
  std::vector<point*> point_of;  // per number
};

list_arrays ReadLists(const mylist* lists, int n, int dim) {
  const std::size_t count = static_cast<std::size_t>(n);
  const std::size_t cells = count * static_cast<std::size_t>(dim);
  list_arrays a{owned_array<double>(cells), owned_array<int32_t>(cells), std::vector<point*>(count)};
  const list_elt* first = lists[0].head;
  for (std::size_t k = 0; k < count; ++k) a.point_of[k] = first[k].pt;
  for (int d = 0; d < dim; ++d) {
    const list_elt* e = lists[d].head;
    for (std::size_t k = 0; k < count; ++k, e = e->next) {
      a.value[d * count + k] = e->pt->coord[d];
      a.number[d * count + k] = static_cast<int32_t>(e->pt->links[0] - first);
    }
  }
  return a;
}

// The tree_node records of a split_tree, each node and its center a malloc'd
// block; the leaves' points are point_of[order[start]]. Made side by side in
// blocks of nodes, then linked.
tree_node* NodeRecords(const split_tree& t, const std::vector<point*>& point_of) {
  const std::size_t nodes = 2 * static_cast<std::size_t>(t.n) - 1;
  const std::size_t dim = static_cast<std::size_t>(t.dim);
  std::vector<tree_node*> made(nodes, nullptr);
  const std::size_t block = 1 << 14;
  try {
    run_state run(ForWork(DefaultRunOptions(), nodes));
    RunTeam(run, [&] {
      ForEachTask(run, static_cast<int>((nodes + block - 1) / block), [&](int b) {
        const std::size_t last = std::min(nodes, (static_cast<std::size_t>(b) + 1) * block);
        for (std::size_t i = static_cast<std::size_t>(b) * block; i < last; ++i) {
          tree_node* node = NewNode(t.dim, t.stop[i] - t.start[i]);
          made[i] = node;
          std::memcpy(node->center, t.center.data() + i * dim, dim * sizeof(double));
          node->radius = t.radius[i];
          if (t.left[i] < 0) node->leaf_point = point_of[t.order[t.start[i]]];
        }
      });
    });
  } catch (...) {
    for (tree_node* node : made) FreeTree(node);
    throw;
  }
  for (std::size_t i = 0; i < nodes; ++i) {
    if (t.left[i] < 0) continue;
    made[i]->left = made[t.left[i]];
    made[i]->right = made[t.right[i]];
  }
  return made[0];
}

}  // namespace

tree_node* BuildTree(mylist* lists, int n, int dim) {
  list_arrays a;
  try {
    a = ReadLists(lists, n, dim);
  } catch (...) {
    FreeListSetFromHeads(lists, dim);
    throw;
  }
  FreeListSetFromHeads(lists, dim);

  const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(dim);
  owned_array<double> scratch_value(cells);
  owned_array<int32_t> scratch_number(cells);
  owned_array<int32_t> names(static_cast<std::size_t>(n));
  for (int k = 0; k < n; ++k) names[k] = k;
  const split_tree t = BuildSplitTree(column_view{n, dim, View(a.value), View(a.number)},
                                      column_view{n, dim, View(scratch_value), View(scratch_number)},
                                      View(names), ForWork(DefaultRunOptions(), static_cast<std::size_t>(n)));
  return NodeRecords(t, a.point_of);
}

// Right rotations bring every left subtree onto the right spine, so the tree
// is freed without a stack however deep it is.
void FreeTree(tree_node* root) {
  tree_node* node = root;
  while (node != nullptr) {
    if (node->left != nullptr) {
      tree_node* left = node->left;
      node->left = left->right;
      left->right = node;
      node = left;
    } else {
      tree_node* right = node->right;
      CoreFree(node->center);
      CoreFree(node);
      node = right;
    }
  }
}

PairList run_dyad(int n, int dim, double s, std::vector<point>& points) {
  PairList result;
  for (std::size_t i = 0; i < points.size(); ++i) points[i].id = static_cast<int32_t>(i);
  if (dim < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  CheckArguments(n, dim, s, points.size());
  for (int i = 0; i < n; ++i) CheckPoint(points[i], i, dim);
  if (n == 0) return result;
  // The lists name each point's elements in its links: room for dim of
  // them, however the point's coordinates were changed since it was made.
  for (int i = 0; i < n; ++i) {
    if (points[i].links.size() < static_cast<std::size_t>(dim)) points[i].links.resize(static_cast<std::size_t>(dim));
  }

  const run_options options = ForWork(DefaultRunOptions(), static_cast<std::size_t>(n));
  mylist* lists = NewListSet(dim);
  try {
    SortPointLists(points.data(), n, dim, lists, options);
    // Each list's ends are its dimension's lowest and highest coordinate.
    bounding_box box;
    for (int d = 0; d < dim; ++d) {
      box.lo.push_back(lists[d].head->pt->coord[d]);
      box.hi.push_back(lists[d].tail->pt->coord[d]);
    }
    CheckSpreads(box);
    CheckDistinctLists(lists, dim);
  } catch (...) {
    FreeListSetFromHeads(lists, dim);
    throw;
  }

  tree_node* root = BuildTree(lists, n, dim);
  try {
    FindWSP(root, s, dim, result);
  } catch (...) {
    FreeTree(root);
    throw;
  }
  FreeTree(root);
  return result;
}
