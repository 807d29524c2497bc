// Allocation failures anywhere in a decomposition: the error surfaces as
// std::bad_alloc and every block taken so far is released. This binary links
// the core built with its malloc/free seam, and replaces operator new, so that
// the test can fail any single allocation and count what is still live.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "dyad.h"
#include "test_support.h"

namespace {

long allocations_until_failure = -1;  // the allocation to fail; -1: none
long live_core_blocks = 0;            // malloc'd through the seam, not yet freed
long live_counted_news = 0;           // operator new since Arm(), not yet deleted
bool counting_news = false;

bool FailThisAllocation() {
  if (allocations_until_failure < 0) return false;
  return allocations_until_failure-- == 0;
}

void Arm(long k) {
  allocations_until_failure = k;
  live_counted_news = 0;
  counting_news = true;
}

void Disarm() {
  allocations_until_failure = -1;
  counting_news = false;
}

// operator new blocks carry a header that says whether they were counted.
constexpr std::size_t kHeader = alignof(std::max_align_t);

}  // namespace

extern "C" void* dyad_test_malloc(std::size_t bytes) {
  if (FailThisAllocation()) return nullptr;
  void* block = std::malloc(bytes);
  if (block != nullptr) ++live_core_blocks;
  return block;
}

extern "C" void* dyad_test_realloc(void* block, std::size_t bytes) {
  if (FailThisAllocation()) return nullptr;
  void* grown = std::realloc(block, bytes);
  if (grown != nullptr && block == nullptr) ++live_core_blocks;
  return grown;
}

extern "C" void dyad_test_free(void* block) {
  if (block != nullptr) --live_core_blocks;
  std::free(block);
}

void* operator new(std::size_t bytes) {
  if (counting_news && FailThisAllocation()) throw std::bad_alloc();
  unsigned char* raw = static_cast<unsigned char*>(std::malloc(bytes + kHeader));
  if (raw == nullptr) throw std::bad_alloc();
  raw[0] = counting_news ? 1 : 0;
  if (counting_news) ++live_counted_news;
  return raw + kHeader;
}

void operator delete(void* block) noexcept {
  if (block == nullptr) return;
  unsigned char* raw = static_cast<unsigned char*>(block) - kHeader;
  if (raw[0] == 1) --live_counted_news;
  std::free(raw);
}

void operator delete(void* block, std::size_t) noexcept { operator delete(block); }

namespace {

using dyad_test::Coords;
using dyad_test::MakePoints;
using dyad_test::RandomCoords;

TEST(AllocationFailure, AnyAllocationOfADecompositionFailsCleanly) {
  std::mt19937 rng(5);
  const Coords coords = RandomCoords(rng, 120, 2, true);
  std::vector<point> points = MakePoints(coords);
  const PairList expected = run_dyad(120, 2, 2.0, points);
  ASSERT_EQ(live_core_blocks, 0);

  long k = 0;
  for (;; ++k) {
    bool failed = false;
    Arm(k);
    try {
      const PairList result = run_dyad(120, 2, 2.0, points);
      Disarm();
      EXPECT_EQ(result, expected);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    Disarm();
    ASSERT_EQ(live_core_blocks, 0) << "core blocks leaked when allocation " << k << " failed";
    ASSERT_EQ(live_counted_news, 0) << "vector storage leaked when allocation " << k << " failed";
    if (!failed) break;  // k is past the decomposition's last allocation
  }
  EXPECT_GT(k, 500);
}

// The driver's list set over points[0..n-1], every block taken through the
// seam so that BuildTree's releases balance.
mylist* SeamSortedLists(std::vector<point>& points, int n, int dim) {
  mylist* lists = static_cast<mylist*>(dyad_test_malloc(dim * sizeof(mylist)));
  for (int d = 0; d < dim; ++d) {
    lists[d] = mylist{};
    SortPoints(points.data(), n, d, &lists[d]);
  }
  return lists;
}

TEST(AllocationFailure, TreeConstructionAloneFailsCleanly) {
  std::mt19937 rng(6);
  std::vector<point> points = MakePoints(RandomCoords(rng, 60, 3, false));
  for (long k = 0;; ++k) {
    mylist* lists = SeamSortedLists(points, 60, 3);
    bool failed = false;
    Arm(k);
    try {
      tree_node* root = BuildTree(lists, 60, 3);
      Disarm();
      FreeTree(root);
    } catch (const std::bad_alloc&) {
      failed = true;
    }
    Disarm();
    ASSERT_EQ(live_core_blocks, 0) << "leaked when allocation " << k << " failed";
    if (!failed) break;
  }
}

// A split that cannot be made (coinciding points reach BuildTree directly)
// unwinds a half-built tree without leaking.
TEST(InvalidInput, BuildTreeReleasesEverythingWhenASplitFails) {
  std::vector<point> points = MakePoints({{0, 0}, {5, 5}, {1, 1}, {1, 1}, {9, 0}, {1, 1}});
  EXPECT_THROW(BuildTree(SeamSortedLists(points, 6, 2), 6, 2), std::invalid_argument);
  EXPECT_EQ(live_core_blocks, 0);
}

TEST(InvalidInput, RunDyadReleasesEverythingOnEveryRefusal) {
  const std::vector<Coords> inputs = {
      {{0, 1}, {2, 3}, {0, 1}},       // coinciding, found after the sort
      {{0, 0}, {1e-200, 0}, {5, 5}},  // inseparable, found during the search
  };
  for (const Coords& c : inputs) {
    std::vector<point> points = MakePoints(c);
    EXPECT_THROW(run_dyad(3, 2, 1.0, points), std::invalid_argument);
    EXPECT_EQ(live_core_blocks, 0);
  }
}

}  // namespace
