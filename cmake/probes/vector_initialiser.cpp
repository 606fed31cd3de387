// Exits 0 when the compiler builds these aggregate initialisers correctly. GCC 12 with
// AVX-512 enabled broadcasts one wrong constant into the second vector ({1, 1, 0, 0}
// becomes {1, 1, 1, 1}).
#include <cstddef>
#include <vector>

__attribute__((noinline)) bool InitialisersSurvive() {
  const struct {
    size_t n;
    size_t threads;
    std::vector<size_t> sizes;
  } cases[] = {{10, 4, {3, 3, 3, 1}}, {2, 4, {1, 1, 0, 0}}};
  size_t weighted = 0;
  size_t position = 1;
  for (const auto& c : cases) {
    for (size_t t = 0; t < c.threads; ++t) weighted += c.sizes[t] * position++;
  }
  return weighted == 3 * 1 + 3 * 2 + 3 * 3 + 1 * 4 + 1 * 5 + 1 * 6;
}

int main() { return InitialisersSurvive() ? 0 : 1; }
