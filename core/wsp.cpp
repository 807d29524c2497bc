// Fair split tree construction and the decomposition driver.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "dyad.h"

namespace {

// The work record of one split sequence: a split-off side, or the remainder.
struct piece {
  mylist* lists;       // the piece's per-dimension sorted lists
  int32_t num_points;  // points in the piece
  piece* next;         // following piece of the sequence
};

// A list set whose headers are all null, so that it can be freed with
// FreeListSet before any of its element arrays exists.
mylist* NewListSet(int dim) {
  const std::size_t bytes = sizeof(mylist) * static_cast<std::size_t>(dim);
  mylist* lists = static_cast<mylist*>(CoreMalloc(bytes));
  std::memset(lists, 0, bytes);
  return lists;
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

piece* NewPiece(int dim, int num_points) {
  piece* p = static_cast<piece*>(CoreMalloc(sizeof(piece)));
  try {
    p->lists = NewListSet(dim);
  } catch (...) {
    CoreFree(p);
    throw;
  }
  p->num_points = num_points;
  p->next = nullptr;
  return p;
}

void FreePieces(piece* first, int dim) {
  while (first != nullptr) {
    piece* next = first->next;
    FreeListSet(first->lists, dim);
    CoreFree(first);
    first = next;
  }
}

// Frees a list set whose element arrays start at its lists' heads: the lists
// handed to BuildTree (a leaf's hold one element each) before any element is
// unlinked, and the driver's sorted lists.
void FreeListSetFromHeads(mylist* lists, int dim) {
  for (int j = 0; j < dim; ++j) lists[j].block = lists[j].head;
  FreeListSet(lists, dim);
}

tree_node* BuildLeaf(mylist* lists, int dim) {
  tree_node* leaf;
  try {
    leaf = NewNode(dim, 1);
  } catch (...) {
    FreeListSetFromHeads(lists, dim);
    throw;
  }
  point* p = lists[0].head->pt;
  leaf->leaf_point = p;
  for (int i = 0; i < dim; ++i) leaf->center[i] = p->coord[i];
  FreeListSetFromHeads(lists, dim);
  return leaf;
}

// Takes `count` elements off list d from the end that `h` names, tags their
// points with `dest` and unlinks them from every list of the set.
void CutSide(mylist* lists, int dim, int d, HALF h, int count, mylist* dest) {
  list_elt* e = (h == LOWER) ? lists[d].head : lists[d].tail;
  for (int k = 0; k < count; ++k) {
    point* p = e->pt;
    p->tag = dest;
    DeletePoint(dim, p, lists);
    // An unlinked element keeps its own links, so the walk goes on from it.
    e = (h == LOWER) ? e->next : e->prev;
  }
}

// Deals every tagged point of `copy` (n elements a list, the call's whole set
// in sorted order) into the lists of its piece, keeping the copy's order.
// The pieces' tails serve as fill cursors and are set to the last element.
// On return every point's tag is null again.
void DealPieces(const mylist* copy, int n, int dim, piece* pieces) {
  for (piece* pc = pieces; pc != nullptr; pc = pc->next) {
    for (int j = 0; j < dim; ++j) pc->lists[j].tail = pc->lists[j].head;
  }
  for (int j = 0; j < dim; ++j) {
    // The copy's elements stand in list order in their array.
    const list_elt* elts = copy[j].head;
    for (int k = 0; k < n; ++k) {
      point* p = elts[k].pt;
      mylist* dest = p->tag;
      if (dest == nullptr) continue;
      list_elt* slot = dest[j].tail;
      slot->pt = p;
      p->links[j] = slot;
      dest[j].tail = slot->next;
      if (j == dim - 1) p->tag = nullptr;
    }
  }
  for (piece* pc = pieces; pc != nullptr; pc = pc->next) {
    for (int j = 0; j < dim; ++j) pc->lists[j].tail = pc->lists[j].block + (pc->num_points - 1);
  }
}

// BuildTree on a set whose points all have a null tag. Only the points cut out
// of a set get a tag, and dealing clears it, so every call hands its pieces
// on with null tags without visiting the points that stay.
tree_node* BuildSubtree(mylist* lists, int n, int dim) {
  if (n == 1) return BuildLeaf(lists, dim);

  // Every list starts at its element array; record the arrays before any
  // element is unlinked.
  for (int j = 0; j < dim; ++j) lists[j].block = lists[j].head;

  bool own_input = true;
  mylist* copy = nullptr;
  tree_node* root = nullptr;
  piece* pieces = nullptr;  // the sequence's sides in split order, remainder last
  try {
    copy = NewListSet(dim);
    for (int j = 0; j < dim; ++j) {
      CopyListOrder(&lists[j], &copy[j], n);
      copy[j].block = copy[j].head;
    }

    // Split off sides until at most half of the call's points remain; the
    // nodes form a chain through their left children.
    const int half = n / 2;
    int m = n;
    tree_node* last_node = nullptr;
    piece** piece_end = &pieces;
    while (m > half) {
      tree_node* node = NewNode(dim, m);
      if (last_node == nullptr) root = node; else last_node->left = node;
      last_node = node;
      FindCenter(lists, node, dim);

      HALF h;
      int d;
      int count;
      FindSplit(lists, dim, &h, &d, &count);

      piece* side = NewPiece(dim, count);
      *piece_end = side;
      piece_end = &side->next;
      for (int j = 0; j < dim; ++j) {
        list_elt* elts = static_cast<list_elt*>(CoreMalloc(sizeof(list_elt) * static_cast<std::size_t>(count)));
        side->lists[j].block = elts;
        DoubleLink(elts, count, &side->lists[j]);
      }
      m -= count;
      CutSide(lists, dim, d, h, count, side->lists);
    }

    piece* rest = NewPiece(dim, m);
    *piece_end = rest;
    for (int j = 0; j < dim; ++j) {
      CopyListOrder(&lists[j], &rest->lists[j], m);
      list_elt* elts = rest->lists[j].head;
      rest->lists[j].block = elts;
      for (int k = 0; k < m; ++k) elts[k].pt->links[j] = &elts[k];
    }

    FreeListSet(lists, dim);
    own_input = false;

    DealPieces(copy, n, dim, pieces);
    FreeListSet(copy, dim);
    copy = nullptr;

    // Each piece's whole subtree is built before the next piece is started;
    // the remainder hangs off the last node of the chain.
    tree_node* node = root;
    while (pieces != nullptr) {
      piece* pc = pieces;
      pieces = pc->next;
      mylist* pc_lists = pc->lists;
      const int pc_points = pc->num_points;
      CoreFree(pc);
      tree_node* subtree = BuildSubtree(pc_lists, pc_points, dim);
      if (pieces == nullptr) {
        last_node->left = subtree;
      } else {
        node->right = subtree;
        if (node != last_node) node = node->left;
      }
    }
    return root;
  } catch (...) {
    FreeTree(root);
    if (own_input) FreeListSet(lists, dim);
    if (copy != nullptr) FreeListSet(copy, dim);
    FreePieces(pieces, dim);
    throw;
  }
}

}  // namespace

tree_node* BuildTree(mylist* lists, int n, int dim) {
  for (list_elt* e = lists[0].head; e != nullptr; e = e->next) e->pt->tag = nullptr;
  return BuildSubtree(lists, n, dim);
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

// ---- the driver ------------------------------------------------------------

namespace {

std::string PointName(int i) { return "point " + std::to_string(i); }

std::string Number(double x) {
  char text[32];
  std::snprintf(text, sizeof text, "%.17g", x);
  return text;
}

// Two of the first n points equal in all dim coordinates, found through list 0:
// only points with equal coordinate 0 can coincide, and they stand together.
// Reports the first point (by index) equal to an earlier one, and the first of
// those earlier ones, or returns false.
bool FindCoincidingPoints(const mylist* lists, int dim, int* first, int* second) {
  auto less_in_rest = [dim](const point* a, const point* b) {
    for (int j = 1; j < dim; ++j) {
      if (a->coord[j] < b->coord[j]) return true;
      if (b->coord[j] < a->coord[j]) return false;
    }
    return a->id < b->id;
  };
  auto equal_in_rest = [dim](const point* a, const point* b) {
    for (int j = 1; j < dim; ++j) {
      if (a->coord[j] != b->coord[j]) return false;
    }
    return true;
  };
  bool found = false;
  std::vector<point*> run;
  for (const list_elt* e = lists[0].head; e != nullptr;) {
    const double x = e->pt->coord[0];
    const list_elt* end = e->next;
    while (end != nullptr && end->pt->coord[0] == x) end = end->next;
    if (end != e->next) {
      run.clear();
      for (const list_elt* f = e; f != end; f = f->next) run.push_back(f->pt);
      // Equal points stand together, ascending in id, after the sort.
      std::sort(run.begin(), run.end(), less_in_rest);
      std::size_t group = 0;
      for (std::size_t k = 1; k < run.size(); ++k) {
        if (!equal_in_rest(run[group], run[k])) {
          group = k;
        } else if (!found || run[k]->id < *second) {
          *first = run[group]->id;
          *second = run[k]->id;
          found = true;
        }
      }
    }
    e = end;
  }
  return found;
}

// The axis-parallel bounding box of a point set.
struct Box {
  std::vector<double> lo;
  std::vector<double> hi;
};

Box BoundingBox(const std::vector<point>& points, int n, int dim) {
  Box box{std::vector<double>(points[0].coord.begin(), points[0].coord.begin() + dim), {}};
  box.hi = box.lo;
  for (int i = 1; i < n; ++i) {
    for (int j = 0; j < dim; ++j) {
      box.lo[j] = std::min(box.lo[j], points[i].coord[j]);
      box.hi[j] = std::max(box.hi[j], points[i].coord[j]);
    }
  }
  return box;
}

// Throws std::invalid_argument naming the first bad argument: dim < 1, n < 0
// or beyond the points, a non-finite s, a point among the first n with fewer
// than dim coordinates or a non-finite one, or a dimension whose spread
// overflows.
void CheckInput(int n, int dim, double s, const std::vector<point>& points) {
  if (dim < 1) {
    throw std::invalid_argument("dim must be at least 1, got " + std::to_string(dim));
  }
  if (n < 0) throw std::invalid_argument("n must not be negative, got " + std::to_string(n));
  if (static_cast<std::size_t>(n) > points.size()) {
    throw std::invalid_argument("n = " + std::to_string(n) + " exceeds the number of points (" +
                                std::to_string(points.size()) + ")");
  }
  if (!std::isfinite(s)) throw std::invalid_argument("s must be a finite number, got " + Number(s));
  for (int i = 0; i < n; ++i) {
    const std::vector<double>& c = points[i].coord;
    if (c.size() < static_cast<std::size_t>(dim)) {
      throw std::invalid_argument(PointName(i) + " has " + std::to_string(c.size()) +
                                  " coordinates, fewer than dim = " + std::to_string(dim));
    }
    for (int j = 0; j < dim; ++j) {
      if (!std::isfinite(c[j])) {
        throw std::invalid_argument(PointName(i) + " has a non-finite coordinate: coordinate " +
                                    std::to_string(j) + " is " + Number(c[j]));
      }
    }
  }
  if (n == 0) return;
  const Box box = BoundingBox(points, n, dim);
  for (int j = 0; j < dim; ++j) {
    if (std::isinf(box.hi[j] - box.lo[j])) {
      throw std::invalid_argument("the coordinates in dimension " + std::to_string(j) +
                                  " span a range wider than the largest double (from " +
                                  Number(box.lo[j]) + " to " + Number(box.hi[j]) + ")");
    }
  }
}

// The cell of a point on a Z-order (Morton) grid over `box` with 2^bits
// cells: the coordinates' leading bits, interleaved from the most
// significant down, one dimension after the other.
uint32_t MortonCell(const std::vector<double>& c, int dim, const Box& box, int bits) {
  const int used = std::min(dim, bits);
  uint32_t fine[32];
  for (int j = 0; j < used; ++j) {
    const double extent = box.hi[j] - box.lo[j];
    fine[j] = extent > 0.0 ? static_cast<uint32_t>((c[j] - box.lo[j]) / extent * 65535.0) : 0;
  }
  uint32_t cell = 0;
  int taken = 0;
  for (int level = 15; level >= 0 && taken < bits; --level) {
    for (int j = 0; j < used && taken < bits; ++j, ++taken) cell = (cell << 1) | ((fine[j] >> level) & 1);
  }
  return cell;
}

}  // namespace

std::vector<point> SpatialCopy(const std::vector<point>& points, int n, int dim) {
  // About four points a cell, at most 2^16 cells: enough for locality, and a
  // counting sort over the cells keeps every pass but one sequential.
  int bits = 1;
  while (bits < 16 && (n >> (bits + 2)) > 0) ++bits;
  const Box box = BoundingBox(points, n, dim);
  std::vector<uint32_t> cells(static_cast<std::size_t>(n));
  std::vector<int> start((std::size_t{1} << bits) + 1, 0);
  for (int i = 0; i < n; ++i) {
    cells[i] = MortonCell(points[i].coord, dim, box, bits);
    ++start[cells[i] + 1];
  }
  for (std::size_t c = 1; c < start.size(); ++c) start[c] += start[c - 1];

  // Within a cell the points keep their input order.
  const std::size_t width = static_cast<std::size_t>(dim);
  std::vector<double> coords(static_cast<std::size_t>(n) * width);
  std::vector<int32_t> ids(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) {
    const std::size_t slot = static_cast<std::size_t>(start[cells[i]]++);
    std::copy(points[i].coord.begin(), points[i].coord.begin() + dim, coords.begin() + slot * width);
    ids[slot] = points[i].id;
  }

  std::vector<point> copies;
  copies.reserve(static_cast<std::size_t>(n));
  std::vector<double> c(width);
  for (std::size_t k = 0; k < static_cast<std::size_t>(n); ++k) {
    c.assign(coords.begin() + k * width, coords.begin() + (k + 1) * width);
    copies.emplace_back(c);
    copies.back().id = ids[k];
  }
  return copies;
}

PairList run_dyad(int n, int dim, double s, std::vector<point>& points) {
  PairList result;
  for (std::size_t i = 0; i < points.size(); ++i) points[i].id = static_cast<int32_t>(i);
  if (dim < 0) throw std::length_error("cannot create std::vector larger than max_size()");
  CheckInput(n, dim, s, points);
  if (n == 0) return result;

  std::vector<point> work = SpatialCopy(points, n, dim);
  mylist* lists = NewListSet(dim);
  try {
    for (int d = 0; d < dim; ++d) SortPointsById(work.data(), n, d, &lists[d]);
    int first = 0;
    int second = 0;
    if (FindCoincidingPoints(lists, dim, &first, &second)) {
      throw std::invalid_argument(PointName(first) + " and " + PointName(second) +
                                  " are equal; the points must be distinct");
    }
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
