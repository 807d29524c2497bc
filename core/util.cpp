// Records, sorted lists, the split search, node bounds and the diagnostic
// printers.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <new>
#include <stdexcept>
#include <vector>

#include "dyad.h"
#include "threads.h"

#ifdef DYAD_MALLOC_SEAM
// Test builds route every core allocation and release through functions the
// test defines, so that any allocation can be made to fail and every block
// can be accounted for.
extern "C" void* DYAD_MALLOC_SEAM(std::size_t bytes);
extern "C" void DYAD_FREE_SEAM(void* block);
extern "C" void* DYAD_REALLOC_SEAM(void* block, std::size_t bytes);
#endif

point::point(std::vector<double>& coords)
    : coord(coords), tag(nullptr), links(coords.size(), nullptr), sort_dim(0), id(0) {}

std::vector<double>& point::coordinates() { return coord; }

void* CoreMalloc(std::size_t bytes) {
#ifdef DYAD_MALLOC_SEAM
  void* block = DYAD_MALLOC_SEAM(bytes);
#else
  void* block = std::malloc(bytes);
#endif
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

void* CoreRealloc(void* block, std::size_t bytes) {
#ifdef DYAD_MALLOC_SEAM
  void* grown = DYAD_REALLOC_SEAM(block, bytes);
#else
  void* grown = std::realloc(block, bytes);
#endif
  if (grown == nullptr) throw std::bad_alloc();
  return grown;
}

void CoreFree(void* block) {
#ifdef DYAD_MALLOC_SEAM
  DYAD_FREE_SEAM(block);
#else
  std::free(block);
#endif
}

// ---- sorted lists ----------------------------------------------------------

int ListEltCompare(const void* a, const void* b) {
  const point* pa = static_cast<const list_elt*>(a)->pt;
  const point* pb = static_cast<const list_elt*>(b)->pt;
  const int d = pa->sort_dim;
  const double x = pa->coord[d];
  const double y = pb->coord[d];
  return (x > y) - (x < y);
}

void DoubleLink(list_elt* elts, int n, mylist* list) {
  elts[0].prev = nullptr;
  for (int k = 1; k < n; ++k) elts[k].prev = &elts[k - 1];
  for (int k = 0; k < n - 1; ++k) elts[k].next = &elts[k + 1];
  elts[n - 1].next = nullptr;
  list->head = &elts[0];
  list->tail = &elts[n - 1];
}

namespace {

struct SortKey {
  double value;
  int tie;    // equal values keep ascending tie
  int index;  // position in the point array
};

// Ascending value, then ascending tie (0.0 and -0.0 are equal values). NaN,
// which valid input never holds, goes last so that the order stays a strict
// weak ordering whatever the caller passes.
bool SortKeyLess(const SortKey& a, const SortKey& b) {
  if (a.value < b.value) return true;
  if (b.value < a.value) return false;
  const bool a_nan = std::isnan(a.value);
  const bool b_nan = std::isnan(b.value);
  if (a_nan != b_nan) return b_nan;
  return a.tie < b.tie;
}

// Builds list d over points[0..n-1], ties broken by position in `points` or,
// with ties_by_id, by id. Sorting compact keys gives the order of a stable
// sort by ListEltCompare without relying on qsort's stability, and without
// chasing element -> point -> coordinates on every comparison.
// Leaves sort_dim to the caller, so that the dimensions can be sorted side by side.
void SortIntoList(point* points, int n, int d, mylist* list, bool ties_by_id) {
  list_elt* elts = static_cast<list_elt*>(CoreMalloc(sizeof(list_elt) * static_cast<std::size_t>(n)));
  try {
    std::vector<SortKey> keys(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      keys[i] = SortKey{points[i].coord[d], ties_by_id ? points[i].id : i, i};
    }
    std::sort(keys.begin(), keys.end(), SortKeyLess);
    for (int k = 0; k < n; ++k) elts[k].pt = &points[keys[k].index];
  } catch (...) {
    CoreFree(elts);
    throw;
  }
  DoubleLink(elts, n, list);
  for (int k = 0; k < n; ++k) elts[k].pt->links[d] = &elts[k];
}

}  // namespace

void SortPoints(point* points, int n, int d, mylist* list) {
  for (int i = 0; i < n; ++i) points[i].sort_dim = d;
  SortIntoList(points, n, d, list, false);
}

void SortPointsById(point* points, int n, int d, mylist* list) {
  for (int i = 0; i < n; ++i) points[i].sort_dim = d;
  SortIntoList(points, n, d, list, true);
}

void SortPointLists(point* points, int n, int dim, mylist* lists, const run_options& options) {
  run_state run(options);
  RunTeam(run, [&] { ForEachTask(run, dim, [&](int d) { SortIntoList(points, n, d, &lists[d], true); }); });
  for (int i = 0; i < n; ++i) points[i].sort_dim = dim - 1;
}

void ListCopy(mylist* src, mylist* dst, int n) {
  list_elt* elts = static_cast<list_elt*>(CoreMalloc(sizeof(list_elt) * static_cast<std::size_t>(n)));
  const list_elt* e = src->head;
  for (int k = 0; k < n; ++k, e = e->next) {
    elts[k].pt = e->pt;
    e->pt->tag = nullptr;
  }
  DoubleLink(elts, n, dst);
}

void DeletePoint(int dim, point* p, mylist* lists) {
  for (int k = 0; k < dim; ++k) {
    list_elt* e = p->links[k];
    if (e->prev != nullptr) e->prev->next = e->next; else lists[k].head = e->next;
    if (e->next != nullptr) e->next->prev = e->prev; else lists[k].tail = e->prev;
  }
}

void FreeListSet(mylist* lists, int dim) {
  for (int k = 0; k < dim; ++k) CoreFree(lists[k].block);
  CoreFree(lists);
}

// ---- split search and node bounds ------------------------------------------

namespace {

inline double Coord(const list_elt* e, int d) { return e->pt->coord[d]; }

}  // namespace

void FindSplit(mylist* lists, int dim, HALF* half, int* split_dim, int* count) {
  double best_spread = -1.0;
  int d = -1;
  for (int i = 0; i < dim; ++i) {
    const double spread = Coord(lists[i].tail, i) - Coord(lists[i].head, i);
    if (spread > best_spread) {
      best_spread = spread;
      d = i;
      *split_dim = i;
    }
  }
  // A set whose points all coincide has no split, and an overflowed spread
  // puts t at infinity, where the walk would report an empty side.
  if (d < 0 || !(best_spread > 0.0) || std::isinf(best_spread)) {
    throw std::invalid_argument(
        "no valid split: the points of a set coincide or their spread is not finite");
  }
  const double t = best_spread * 0.5 + Coord(lists[d].head, d);

  *count = 0;
  const list_elt* low = lists[d].head;
  const list_elt* high = lists[d].tail;
  for (;;) {
    if (Coord(low, d) > t) {
      *half = LOWER;
      break;
    }
    if (Coord(high, d) < t) {
      *half = UPPER;
      break;
    }
    // On a valid set the walk stops before either cursor reaches an end.
    if (low->next == nullptr || high->prev == nullptr) {
      throw std::invalid_argument("no valid split: the split search ran off its list");
    }
    low = low->next;
    high = high->prev;
    ++*count;
  }
  if (*count == 0) {
    throw std::invalid_argument("no valid split: the split search found an empty side");
  }
}

void FindCenter(mylist* lists, tree_node* node, int dim) {
  double sum = 0.0;
  for (int i = 0; i < dim; ++i) {
    const double lo = Coord(lists[i].head, i);
    const double hi = Coord(lists[i].tail, i);
    node->center[i] = (hi + lo) * 0.5;
    const double e = (hi - lo) * 0.5;
    sum = e * e + sum;
  }
  node->radius = std::sqrt(sum);
}

// ---- diagnostic printers ---------------------------------------------------

void PrintPoints(point* points, int n, int dim) {
  for (int i = 0; i < n; ++i) {
    std::printf("%d: (", i);
    for (int j = 0; j < dim; ++j) std::printf("%lf, ", points[i].coord[j]);
    std::puts("\b\b)");
  }
}

namespace {

void PrintListPoint(int k, const point* p, int dim) {
  std::printf("%d: (", k);
  for (int j = 0; j < dim; ++j) std::printf("%0.2lf, ", p->coord[j]);
  std::cout << p->tag;
}

// Coordinates 0 .. dim-1 as "%0.2lf, " each but the last, which closes ")".
void PrintTreeCoords(const double* coords, int dim) {
  for (int j = 0; j < dim - 1; ++j) std::printf("%0.2lf, ", coords[j]);
  if (dim >= 1) std::printf("%0.2lf", coords[dim - 1]);
  std::putchar(')');
}

}  // namespace

void PrintOrderedPoints(int dim, mylist* lists) {
  for (int i = 0; i < dim; ++i) {
    std::printf("Dimension %d:\n", i);
    const list_elt* f = lists[i].head;
    const list_elt* b = lists[i].tail;
    int k = 0;
    do {
      PrintListPoint(k, f->pt, dim);
      std::printf("\t");
      PrintListPoint(k, b->pt, dim);
      std::cout << std::endl;
      f = f->next;
      b = b->prev;
      ++k;
    } while (f != nullptr && b != nullptr);
    std::puts("--------");
  }
}

// Pre-order, a node's children two spaces further in. Iterative, because a
// fair split tree can be thousands of levels deep.
void PrintTree(tree_node* node, int dim, int depth) {
  std::vector<std::pair<const tree_node*, int>> todo{{node, depth}};
  while (!todo.empty()) {
    const tree_node* x = todo.back().first;
    const int level = todo.back().second;
    todo.pop_back();
    std::printf("%*s", 2 * level, "");
    if (x->left != nullptr) {
      std::putchar('<');
      std::putchar('(');
      PrintTreeCoords(x->center, dim);
      std::printf(", %0.2lf>\n", x->radius);
      todo.emplace_back(x->right, level + 1);
      todo.emplace_back(x->left, level + 1);
    } else {
      std::putchar('(');
      PrintTreeCoords(x->leaf_point->coord.data(), dim);
      std::printf("LEAF\n");
    }
  }
}

double upper_bound(int n, int d, double s) {
  const double pairs_factor = static_cast<double>(static_cast<long long>(n) - 1) * 2.0;
  const double r = std::sqrt(static_cast<double>(d));
  const double base = ((r + r) + s * r + 1) * 3 + 2;
  return std::pow(base, d) * pairs_factor;
}
