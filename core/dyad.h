// dyad: well-separated pair decomposition over a fair split tree.
//
// The core is plain records and free functions. The points are sorted once per
// dimension into doubly linked lists; the fair split tree is built from those
// lists without sorting again; the pair search walks the tree and lists, for
// every well-separated pair of nodes, the ids of the points below both.
#ifndef DYAD_CORE_DYAD_H
#define DYAD_CORE_DYAD_H

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

struct list_elt;
struct mylist;

// One input point. `tag`, `links` and `sort_dim` are working state of the sort
// and of tree construction; `id` is the point's position in the driver's input.
class point {
 public:
  std::vector<double> coord;        // entries 0 .. dim-1 are used
  mylist* tag;                      // list set of the piece the point was cut into
  std::vector<list_elt*> links;     // links[k]: the point's element in list k
  int32_t sort_dim;                 // dimension the list comparator reads
  int32_t id;                       // position in the driver's input vector

  // coord becomes a copy of `coords`; links gets one null entry per coordinate.
  explicit point(std::vector<double>& coords);
  std::vector<double>& coordinates();
};

// An element of a sorted list. Elements live in one malloc'd array per list and
// never move; unlinking only makes the list skip them.
struct list_elt {
  list_elt* next;   // next larger coordinate; null at the tail
  list_elt* prev;   // next smaller coordinate; null at the head
  point* pt;        // not owned
};

// Header of one list. A list set is an array of dim headers over the same
// points, list k ascending in coordinate k.
struct mylist {
  list_elt* block;  // start of the element array: what gets freed
  list_elt* head;   // smallest coordinate
  list_elt* tail;   // largest coordinate
};

// A node of the fair split tree. A leaf has leaf_point set and both children
// null; an inner node has both children and a null leaf_point.
struct tree_node {
  tree_node* left;      // the rest of the node's set after its split
  tree_node* right;     // the side split off at this node
  double* center;       // malloc'd, dim entries: center of the bounding box
  double radius;        // half the box's diagonal; 0.0 in a leaf
  point* leaf_point;    // the leaf's point; null in an inner node
  int32_t num_points;   // points in the subtree
};

// The end of the split dimension's list from which a split takes its side.
enum HALF : int32_t { LOWER = 0, UPPER = 1 };

// Per well-separated pair: the ids below its first and its second node.
typedef std::vector<std::pair<std::vector<int>, std::vector<int>>> PairList;

// ---- util: allocation ----------------------------------------------------

// malloc that throws std::bad_alloc instead of returning null, and the free
// that releases what it returns. All core records go through these two.
void* CoreMalloc(std::size_t bytes);
void CoreFree(void* block);

// ---- util: sorted lists --------------------------------------------------

// qsort-style comparator of two list_elt: coordinate sort_dim (of a's point)
// of a's point against b's point. 0.0 and -0.0 compare equal.
int ListEltCompare(const void* a, const void* b);

// Links elts[0..n-1] in array order into `list` (head, tail); n >= 1.
// Leaves block and the elements' pt untouched.
void DoubleLink(list_elt* elts, int n, mylist* list);

// Builds list d over points[0..n-1]: ascending in coordinate d, ties in input
// order. Sets every point's sort_dim to d and links[d] to its element. The
// element array is malloc'd; list->block is left as the caller set it.
void SortPoints(point* points, int n, int d, mylist* list);

// SortPoints with equal coordinates in ascending id instead of position: the
// same list for points whose ids are their input positions, in whatever order
// they stand in `points`.
void SortPointsById(point* points, int n, int d, mylist* list);

// Copies the first n elements of src, in list order, into a fresh array
// linked into dst, and clears the tag of each point copied. src, dst->block
// and the points' links are unchanged.
void ListCopy(mylist* src, mylist* dst, int n);

// ListCopy without touching the points: copies the first n elements of src,
// in list order, into a fresh array linked into dst.
void CopyListOrder(const mylist* src, mylist* dst, int n);

// Unlinks p's element links[k] from list k of `lists`, for k = 0 .. dim-1.
// The elements keep their own next and prev.
void DeletePoint(int dim, point* p, mylist* lists);

// Frees the element array (block) of each of the dim lists, then `lists`.
void FreeListSet(mylist* lists, int dim);

// ---- util: split search and node bounds ----------------------------------

// Chooses the split of a set of at least two points that do not all coincide:
// the widest dimension (*split_dim), the end of its list the reported side
// comes from (*half) and the side's size (*count). Reads only.
// Throws std::invalid_argument where no valid split exists (all points equal,
// or a spread that overflowed to infinity).
void FindSplit(mylist* lists, int dim, HALF* half, int* split_dim, int* count);

// Writes node->center[0..dim-1] (center of the set's bounding box) and
// node->radius (half its diagonal). Reads only the heads and tails.
void FindCenter(mylist* lists, tree_node* node, int dim);

// ---- util: diagnostic printers -------------------------------------------

void PrintPoints(point* points, int n, int dim);
void PrintOrderedPoints(int dim, mylist* lists);
void PrintTree(tree_node* node, int dim, int depth);
double upper_bound(int n, int d, double s);

// ---- wsp: tree construction and the driver -------------------------------

// Builds the fair split tree of the n >= 1 points described by the list set
// `lists` (dim >= 1 headers). Takes over `lists` and its element arrays and
// frees them on every path, exceptions included. The nodes and their center
// arrays belong to the caller; release them with FreeTree.
tree_node* BuildTree(mylist* lists, int n, int dim);

// Frees every node of the tree under `root` and its center array. Accepts
// null, and partly built trees whose inner nodes miss a child.
void FreeTree(tree_node* root);

// Copies of points[0..n-1] (n >= 1, finite coordinates) with their first dim
// coordinates and their ids, laid out cell by cell along a Z-order curve
// through their bounding box. Points close in space end up close in memory,
// so that tree construction's scattered visits to the points of one piece
// stay in cache. Sorted with SortPointsById, the copies give the lists the
// points themselves give.
std::vector<point> SpatialCopy(const std::vector<point>& points, int n, int dim);

// The well-separated pair decomposition of points[0..n-1] with separation
// factor s: numbers every point of `points` by its position, sorts, builds the
// tree, searches it and returns the pairs. Throws std::length_error for a
// negative dim, std::invalid_argument for input it cannot decompose and
// std::bad_alloc when memory runs out; it leaks nothing on any path.
PairList run_dyad(int n, int dim, double s, std::vector<point>& points);

// ---- findwsp: the pair decomposition -------------------------------------

// Whether u and v are well separated with respect to s. distance receives the
// distance of the two centers; ratio the achieved separation gap / rmax, or
// -1.0 where rmax is 0.
bool wellsep(tree_node* u, tree_node* v, double s, int dim, double& distance,
             double& ratio);

// Appends the well-separated pairs of the tree under `node` to result, in
// post-order of the inner nodes, and returns how many. Requires a tree shaped
// as BuildTree builds it, num_points included. Throws std::invalid_argument if
// it would have to split a leaf (points too close to tell apart).
int FindWSP(tree_node* node, double s, int dim, PairList& result);

// Appends the well-separated pairs between the disjoint subtrees u and v and
// returns how many; u's ids come first in every pair.
int FindWSP2(tree_node* u, tree_node* v, double s, int dim, PairList& result);

// Append the points (or their coordinate arrays) of the leaves under `node` in
// left-to-right order; return how many were appended.
int dfs(tree_node* node, std::vector<point*>& leaves);
int dfs(tree_node* node, std::vector<double*>& leaves);

// Appends the pair (ids of first, ids of second) to result, whole or not at all.
void save_indices(std::vector<point*>& first, std::vector<point*>& second,
                  PairList& result);

#endif  // DYAD_CORE_DYAD_H
