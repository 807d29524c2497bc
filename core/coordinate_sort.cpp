// Each dimension's coordinates in ascending order, ties in ascending id: a
// stable least-significant-digit radix sort over the points in id order.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "stages.h"
#include "threads.h"

namespace {

// There are six 11-bit digits; 6 × 11 = 66 covers all 64 key bits.
constexpr int kDigitBits = 11;
constexpr int kBuckets = 1 << kDigitBits;
constexpr int kPasses = (64 + kDigitBits - 1) / kDigitBits;
// Below this many points a comparison sort is quicker than six histograms.
constexpr int kRadixFrom = 1024;

// An unsigned key in the order of the doubles: 0.0 and -0.0 get one key.
inline uint64_t OrderKey(double x) {
  x += 0.0;  // -0.0 + 0.0 is 0.0
  uint64_t bits;
  std::memcpy(&bits, &x, sizeof bits);
  const uint64_t sign = uint64_t{1} << 63;
  // A negative value has all its bits flipped, so a larger magnitude gets a smaller key. A
  // positive value gets the sign bit set, which puts it above every negative. For example, -1.0
  // maps to a key with the top bit clear and 1.0 to one with it set.
  return (bits & sign) != 0 ? ~bits : bits | sign;
}

inline int Digit(double x, int pass) {
  return static_cast<int>((OrderKey(x) >> (pass * kDigitBits)) & (kBuckets - 1));
}

// A strided view of dimension d in the row-major input, indexed by point id.
struct column {
  const double* coords;
  std::size_t width;
  int d;
  double operator[](std::size_t id) const { return coords[id * width + static_cast<std::size_t>(d)]; }
};

// Ties fall back to the id, which gives the same order the stable radix passes give. The label is
// label_of[id], or the id itself when there is no table.
void ComparisonSort(const column& x, int n, const int32_t* label_of, double* value, int32_t* label) {
  std::vector<int32_t> ids(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) ids[i] = i;
  std::sort(ids.begin(), ids.end(), [&x](int32_t a, int32_t b) {
    const uint64_t ka = OrderKey(x[a]);
    const uint64_t kb = OrderKey(x[b]);
    return ka < kb || (ka == kb && a < b);
  });
  for (int k = 0; k < n; ++k) {
    value[k] = x[ids[k]];
    label[k] = label_of != nullptr ? label_of[ids[k]] : ids[k];
  }
}

// One sweep fills all six histograms. Each pass then scatters stably into prefix-sum slots, lowest
// digit first.
void RadixSort(const column& x, int n, const int32_t* label_of, double* value, int32_t* label,
               double* temp_value, int32_t* temp_label, run_state& run) {
  step_counter steps{run};
  std::vector<uint32_t> counts(static_cast<std::size_t>(kPasses) * kBuckets, 0);
  for (int i = 0; i < n; ++i) {
    const uint64_t key = OrderKey(x[i]);
    for (int p = 0; p < kPasses; ++p) ++counts[p * kBuckets + ((key >> (p * kDigitBits)) & (kBuckets - 1))];
    steps.Step();
  }
  // A pass in which every key has the same digit moves nothing.
  std::vector<int> passes;
  for (int p = 0; p < kPasses; ++p) {
    const uint32_t* c = &counts[p * kBuckets];
    // A pass is skipped when a single bucket holds all n keys. For example, coordinates that all
    // share their top bits skip the high passes.
    if (*std::max_element(c, c + kBuckets) != static_cast<uint32_t>(n)) passes.push_back(p);
  }
  // When every pass is skipped, all keys are equal, and id order is already the sorted order.
  if (passes.empty()) {
    for (int i = 0; i < n; ++i) {
      value[i] = x[i];
      label[i] = label_of != nullptr ? label_of[i] : i;
    }
    return;
  }
  // Alternate between the two pairs of arrays so that the last pass fills `value`.
  double* to_value = passes.size() % 2 == 1 ? value : temp_value;
  int32_t* to_label = passes.size() % 2 == 1 ? label : temp_label;
  double* from_value = nullptr;
  int32_t* from_label = nullptr;
  std::vector<uint32_t> next(kBuckets);
  for (std::size_t k = 0; k < passes.size(); ++k) {
    const int p = passes[k];
    uint32_t sum = 0;
    for (int b = 0; b < kBuckets; ++b) {
      next[b] = sum;
      sum += counts[p * kBuckets + b];
    }
    // The first pass reads the column in id order, so ties begin in ascending id and stay that way
    // through every stable pass.
    if (k == 0) {
      for (int i = 0; i < n; ++i) {
        const double v = x[i];
        const uint32_t slot = next[Digit(v, p)]++;
        to_value[slot] = v;
        to_label[slot] = label_of != nullptr ? label_of[i] : i;
        steps.Step();
      }
    } else {
      for (int i = 0; i < n; ++i) {
        const double v = from_value[i];
        const uint32_t slot = next[Digit(v, p)]++;
        to_value[slot] = v;
        to_label[slot] = from_label[i];
        steps.Step();
      }
    }
    from_value = to_value;
    from_label = to_label;
    to_value = to_value == value ? temp_value : value;
    to_label = to_label == label ? temp_label : label;
  }
}

}  // namespace

void SortCoordinates(rows_view rows, array_view<const int32_t> label_of_id, column_view sorted,
                     column_view temp, const run_options& options) {
  run_state run(options);
  const int n = rows.n;
  const std::size_t width = static_cast<std::size_t>(rows.dim);
  const std::size_t count = static_cast<std::size_t>(n);
  // An empty label view means each label is the point's own id.
  const int32_t* label_of = label_of_id.size > 0 ? label_of_id.data : nullptr;
  RunTeam(run, [&] {
    // Dimension d writes only its own slice at offset d × n of sorted and temp, so the tasks never
    // overlap.
    ForEachTask(run, rows.dim, [&](int d) {
      const column x{rows.data, width, d};
      const std::size_t at = static_cast<std::size_t>(d) * count;
      // Below kRadixFrom points the comparison sort runs and temp goes unused.
      if (n < kRadixFrom) {
        ComparisonSort(x, n, label_of, sorted.value.data + at, sorted.label.data + at);
      } else {
        RadixSort(x, n, label_of, sorted.value.data + at, sorted.label.data + at, temp.value.data + at,
                  temp.label.data + at, run);
      }
    });
  });
}
