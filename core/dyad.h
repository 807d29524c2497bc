// dyad: well-separated pair decomposition over a fair split tree.
//
// The core is plain records and free functions. The points are sorted once per
// dimension into doubly linked lists; the fair split tree is built from those
// lists without sorting again; the pair search walks the tree and lists, for
// every well-separated pair of nodes, the ids of the points below both.
#ifndef DYAD_CORE_DYAD_H
#define DYAD_CORE_DYAD_H

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <exception>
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
// realloc that throws std::bad_alloc (leaving `block` as it was) instead of
// returning null.
void* CoreRealloc(void* block, std::size_t bytes);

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
// `lists` (dim >= 1 headers; the elements of list k lie in one array starting
// at lists[k].head, and every point's links[0] names its element in list 0).
// Takes over `lists` and its element arrays and frees them on every path,
// exceptions included. Each node and its center array are malloc'd blocks
// that belong to the caller; release them with FreeTree. Uses DefaultThreads().
tree_node* BuildTree(mylist* lists, int n, int dim);

// Frees every node of the tree under `root` and its center array. Accepts
// null, and partly built trees whose inner nodes miss a child.
void FreeTree(tree_node* root);

// The well-separated pair decomposition of points[0..n-1] with separation
// factor s: numbers every point of `points` by its position, sorts, builds the
// tree, searches it and returns the pairs. Throws std::length_error for a
// negative dim, std::invalid_argument for input it cannot decompose and
// std::bad_alloc when memory runs out; it leaks nothing on any path. Runs on
// DefaultThreads() threads; the result does not depend on their number.
PairList run_dyad(int n, int dim, double s, std::vector<point>& points);

// ---- findwsp: the pair decomposition -------------------------------------

// Whether u and v are well separated with respect to s. distance receives the
// distance of the two centers; ratio the achieved separation gap / rmax, or
// -1.0 where rmax is 0.
bool wellsep(tree_node* u, tree_node* v, double s, int dim, double& distance,
             double& ratio);

// Appends the well-separated pairs of the tree under `node` to result, in
// post-order of the inner nodes, and returns how many. Throws
// std::invalid_argument if it would have to split a leaf (points too close to
// tell apart), before appending anything; on any exception `result` is left
// as it was. Uses DefaultThreads().
int FindWSP(tree_node* node, double s, int dim, PairList& result);

// Appends the well-separated pairs between the disjoint subtrees u and v and
// returns how many; u's ids come first in every pair. Fails as FindWSP does.
int FindWSP2(tree_node* u, tree_node* v, double s, int dim, PairList& result);

// Append the points (or their coordinate arrays) of the leaves under `node` in
// left-to-right order; return how many were appended.
int dfs(tree_node* node, std::vector<point*>& leaves);
int dfs(tree_node* node, std::vector<double*>& leaves);

// Appends the pair (ids of first, ids of second) to result, whole or not at all.
void save_indices(std::vector<point*>& first, std::vector<point*>& second,
                  PairList& result);

// ---- threads: how a decomposition runs -----------------------------------

// How one decomposition runs. `threads` work on it (1: everything on the
// calling thread, and no thread is started). When `stop_requested` is set it
// is polled every few thousand steps, on the calling thread only; once it
// returns true every thread stops and the decomposition unwinds with
// `interrupted`, releasing everything it took.
struct run_options {
  int threads;
  bool (*stop_requested)(void* data);
  void* stop_data;
};

// Thrown by a decomposition whose stop_requested returned true.
class interrupted : public std::exception {
 public:
  const char* what() const noexcept override;
};

// The number of threads a decomposition uses unless told otherwise:
// DYAD_NUM_THREADS when it is set (std::invalid_argument unless it is a whole
// number from 1 to 1024), else the CPUs this process may run on. Always 1 in a
// process forked from one that had dyad loaded: the OpenMP runtime cannot
// start threads again after a fork.
int DefaultThreads();

// threads = DefaultThreads(), nothing to poll.
run_options DefaultRunOptions();

// ---- the compact decomposition -------------------------------------------

// A malloc'd array of n values, uninitialised, with one owner. release()
// hands the block over; CoreFree frees it.
template <class T>
class owned_array {
 public:
  owned_array() = default;
  explicit owned_array(std::size_t n)
      : data_(n == 0 ? nullptr : static_cast<T*>(CoreMalloc(n * sizeof(T)))), size_(n) {}
  // Takes over a block from CoreMalloc or CoreRealloc holding n values.
  owned_array(T* block, std::size_t n) : data_(block), size_(n) {}
  owned_array(owned_array&& other) noexcept : data_(other.data_), size_(other.size_) {
    other.data_ = nullptr;
    other.size_ = 0;
  }
  owned_array& operator=(owned_array&& other) noexcept {
    if (this != &other) {
      CoreFree(data_);
      data_ = other.data_;
      size_ = other.size_;
      other.data_ = nullptr;
      other.size_ = 0;
    }
    return *this;
  }
  owned_array(const owned_array&) = delete;
  owned_array& operator=(const owned_array&) = delete;
  ~owned_array() { CoreFree(data_); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  std::size_t size() const { return size_; }
  T& operator[](std::size_t i) { return data_[i]; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  T* release() {
    T* block = data_;
    data_ = nullptr;
    size_ = 0;
    return block;
  }

 private:
  T* data_ = nullptr;
  std::size_t size_ = 0;
};

// The fair split tree of n points as arrays over its 2n - 1 nodes, numbered
// in pre-order: node 0 is the root, an inner node i has its left child at
// i + 1 and its right child at right[i]; a leaf has left = right = -1. The
// points below node i are order[start[i]] .. order[stop[i] - 1], those of the
// left subtree first: the tree's left-to-right leaf order.
struct split_tree {
  int32_t n = 0;
  int32_t dim = 0;
  owned_array<int32_t> order;   // n point ids (or labels), in leaf order
  owned_array<int32_t> start;   // per node
  owned_array<int32_t> stop;    // per node
  owned_array<int32_t> left;    // per node; -1 in a leaf
  owned_array<int32_t> right;   // per node; -1 in a leaf
  owned_array<double> center;   // dim per node, node after node
  owned_array<double> radius;   // per node; 0.0 in a leaf
};

// A well-separated pair as the indices of its two nodes.
struct node_pair {
  int32_t first;
  int32_t second;
};

// A whole decomposition: the tree, and its pairs in the order FindWSP lists
// them. Pair k stands for the ids order[start[first] .. stop[first] - 1]
// and order[start[second] .. stop[second] - 1].
struct decomposition {
  split_tree tree;
  owned_array<node_pair> pairs;
};

// The decomposition of the first n rows of `coords` (row after row, dim
// values each), with the argument and input checks of run_dyad and the same
// messages, a point's id being its row. The tree and pairs are exactly those
// run_dyad lists. Throws std::invalid_argument for bad input, std::bad_alloc,
// or `interrupted`; leaks nothing on any path.
decomposition Decompose(int n, int dim, double s, const double* coords, std::size_t rows,
                        const run_options& options);

// The split tree of the first n rows of `coords`: Decompose without the pair
// search, with the same checks and messages.
split_tree SplitTreeOfRows(int n, int dim, const double* coords, std::size_t rows,
                           const run_options& options);

// ---- argument checks -----------------------------------------------------

// The checks run_dyad and Decompose make first, for callers that convert
// their input before calling them; each throws std::invalid_argument naming
// the first problem, with the messages of run_dyad.
// dim >= 1, 0 <= n <= count (and n small enough for int32 node numbers), s finite.
void CheckArguments(int n, int dim, double s, std::size_t count);
// Point i (one of the first n) has at least dim coordinates, all finite.
void CheckPoint(const point& p, int i, int dim);

// The stages of a decomposition, which the core's own files and its tests
// use, are declared in stages.h.

// ---- applications: the graphs a decomposition gives ---------------------

// An edge between rows i < j and its length, the Euclidean distance of the
// two rows as RowDistance computes it.
struct weighted_edge {
  double length;
  int32_t i;
  int32_t j;
};

// The one order of edges everywhere: by length, then i, then j. No two edges
// of one result are equal in it, so a sorted result is one and the same
// whatever sort made it.
inline bool EdgeBefore(const weighted_edge& a, const weighted_edge& b) {
  if (a.length != b.length) return a.length < b.length;
  if (a.i != b.i) return a.i < b.i;
  return a.j < b.j;
}

// The distance of two points: the square root of the squared coordinate
// differences added in ascending dimension order from 0.0.
inline double RowDistance(const double* a, const double* b, int dim) {
  double sum = 0.0;
  for (int i = 0; i < dim; ++i) {
    const double diff = a[i] - b[i];
    sum = sum + diff * diff;
  }
  return std::sqrt(sum);
}

// edges: sorted into EdgeBefore order, on the run's threads.
void SortEdges(weighted_edge* edges, std::size_t count, const run_options& options);

// The rows of `coords` without repeats. Rows equal in every coordinate
// (0.0 and -0.0 equal) are repeats of the first of them.
struct distinct_rows {
  int32_t count = 0;               // distinct rows
  bool repeats = false;            // some row repeats an earlier one
  owned_array<int32_t> row_of;     // with repeats: per distinct row, its first row (ascending)
  owned_array<int32_t> first_of;   // with repeats: per row, the first row equal to it
  owned_array<double> coords;      // with repeats: the distinct rows, count * dim values
  // The distinct rows' coordinates: `coords`, or the input itself.
  const double* Rows(const double* input) const { return repeats ? coords.data() : input; }
  int32_t Row(int32_t k) const { return repeats ? row_of[k] : k; }
};
// rows: n rows of dim finite values. Stops (`interrupted`) when options ask.
distinct_rows DistinctRows(const double* rows, int n, int dim, const run_options& options);

// The checks and messages of Decompose(n, dim, s, coords, n), but for
// repeated rows, which the graphs below allow; and std::invalid_argument
// where a distance between the rows, or the sum of two coordinates, would
// overflow.
void CheckGraphInput(const double* coords, int n, int dim, double s);

// Refuses an edge of a graph whose length left double precision: an infinite
// one (its squared distance overflowed, so it compared equal to every other
// such edge) or, between distinct rows, a length of 0 (it underflowed).
void CheckEdgeLength(const weighted_edge& e, bool distinct);

// The Euclidean minimum spanning tree of the first n rows of `coords`: n - 1
// edges (none for n < 2) in EdgeBefore order. Among the spanning trees of
// least total length it is the one Kruskal's algorithm takes when it meets
// the edges in EdgeBefore order, so it does not depend on the thread count. A
// repeated row joins its first occurrence at length 0. The checks and
// messages of Decompose, except that rows may repeat. Throws
// std::invalid_argument, std::bad_alloc or `interrupted`; leaks nothing.
owned_array<weighted_edge> EuclideanMst(const double* coords, int n, int dim, const run_options& options);

// The single-linkage dendrogram of n >= 2 points from their minimum spanning
// tree (n - 1 edges in EdgeBefore order) as SciPy's linkage matrix: n - 1
// rows of four values (cluster, cluster, distance, size), the smaller
// cluster number first; cluster n + k is the one row k forms. Stops
// (`interrupted`) when options ask.
owned_array<double> SingleLinkage(const weighted_edge* mst, int n, const run_options& options);

// A Euclidean t-spanner of the first n rows (t > 1, finite): one edge per
// pair of the decomposition whose separation guarantees stretch t, between
// the first points of its two groups, and each repeated row joined to its
// first occurrence; in EdgeBefore order, no edge twice. Throws
// std::invalid_argument for t out of range, else fails as EuclideanMst.
owned_array<weighted_edge> Spanner(const double* coords, int n, int dim, double t, const run_options& options);

// The two closest of the first n >= 2 rows, the first in EdgeBefore order
// among all closest pairs (distance 0 where rows repeat). Fails as
// EuclideanMst, and with std::invalid_argument for n < 2.
weighted_edge ClosestPair(const double* coords, int n, int dim, const run_options& options);

#endif  // DYAD_CORE_DYAD_H
