// A reference p-value for totals beyond what a brute force over densities
// can reach: every split's probability relative to the observed split's, by
// the ratio recurrence in long double (64-bit mantissa) from the observed
// split outward, so that no density, and no large log density, enters at
// all. Each step rounds at most about 1e-19; over 2^31 steps the drift stays
// near 1e-14 and is at most some 1e-10 in the worst case of every rounding
// in one direction. Sums are kept with a shared binary exponent, so nothing
// under- or overflows, whatever p.
//
// Reads features, one a line (k_a k_b mu_a var_a mu_b var_b [mid_p]), from
// stdin and writes log p a line, by the tie rule P(k) <= P(k_obs) (1 + 1e-7).
// Used by bench/exact_accuracy.R and bench/slowest_feature.R.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>

namespace {

struct Sums {
  long double total = 0.0L;
  long double tail = 0.0L;
  long double tied = 0.0L;
  long long exponent = 0;  // the sums are these times 2^exponent (a split
                           // far out may be 2^(1e10) beside the observed)
};

// Walks from k_obs in one direction (dir = +1 or -1), adding every split but
// the observed one.
void walk(std::int64_t k_obs, std::int64_t n, long double ma, long double ta,
          long double mb, long double tb, int dir, Sums* s) {
  const long double upper_tie = 1.0L + 1e-7L;
  const long double lower_tie = 1.0L / upper_tie;
  long double w = 1.0L;  // P(k) / P(k_obs) / 2^w_exp
  long long w_exp = 0;
  long double scale = std::ldexp(1.0L, static_cast<int>(w_exp - s->exponent));
  std::int64_t k = k_obs;
  const long double nd = static_cast<long double>(n);
  for (std::int64_t step = 1;; ++step) {
    if (dir > 0 && k == n) break;
    if (dir < 0 && k == 0) break;
    const long double kd = static_cast<long double>(dir > 0 ? k : k - 1);
    // P(kd + 1) / P(kd) with m = mu / (1 + theta), q = theta / (1 + theta).
    const long double ratio =
        ((ma + kd * ta) * (nd - kd)) / ((kd + 1.0L) * (mb + (nd - kd - 1.0L) * tb));
    w = dir > 0 ? w * ratio : w / ratio;
    k += dir;
    // w kept within 2^(+-64) of its exponent, and the sums' exponent within
    // 15000 of w's, so that w 2^(w_exp - exponent) stays a long double.
    if ((step & 63) == 0 || !(w > 0x1p-64L && w < 0x1p64L)) {
      int e = 0;
      w = std::frexp(w, &e);
      w_exp += e;
      if (w_exp > s->exponent + 15000) {
        const long double down = std::ldexp(
            1.0L, static_cast<int>(std::max(-20000LL, s->exponent - w_exp)));
        s->total *= down;
        s->tail *= down;
        s->tied *= down;
        s->exponent = w_exp;
      }
      scale = std::ldexp(1.0L, static_cast<int>(std::max(-20000LL, w_exp - s->exponent)));
    }
    const long double v = w * scale;
    s->total += v;
    // The tie rule, on P(k) / P(k_obs) = w 2^w_exp (w itself drifts from
    // [1/2, 1) between renormalisations, so its own exponent counts too).
    const long long true_exp = w_exp + std::ilogb(w);
    const bool near_one = true_exp > -3 && true_exp < 3;
    const long double ratio_to_obs =
        near_one ? std::ldexp(w, static_cast<int>(w_exp)) : 0.0L;
    if (true_exp < -2 || (near_one && ratio_to_obs <= upper_tie)) {
      s->tail += v;
      if (near_one && ratio_to_obs >= lower_tie) s->tied += v;
    }
    // Past the point where the rest cannot matter: far below the sum.
    if (true_exp < s->exponent - 16500) break;
  }
}

}  // namespace

int main() {
  char line[1024];
  double k_a, k_b, mu_a, var_a, mu_b, var_b;
  while (std::fgets(line, sizeof line, stdin)) {
    int mid = 0;
    if (std::sscanf(line, "%lf %lf %lf %lf %lf %lf %d", &k_a, &k_b, &mu_a,
                    &var_a, &mu_b, &var_b, &mid) < 6) {
      continue;
    }
    const auto ka = static_cast<std::int64_t>(k_a);
    const std::int64_t n = ka + static_cast<std::int64_t>(k_b);
    // theta as the engine forms it, in double: at totals near 2^31 p moves
    // by 1e-10 and more with theta's last bit, so the reference must sum the
    // same model, not a long-double rounding of it.
    const long double theta_a = (var_a - mu_a) / mu_a;
    const long double theta_b = (var_b - mu_b) / mu_b;
    const long double ma = mu_a / (1.0L + theta_a);
    const long double ta = theta_a / (1.0L + theta_a);
    const long double mb = mu_b / (1.0L + theta_b);
    const long double tb = theta_b / (1.0L + theta_b);
    Sums s;
    s.total = 1.0L;
    s.tail = 1.0L;
    s.tied = 1.0L;
    walk(ka, n, ma, ta, mb, tb, 1, &s);
    walk(ka, n, ma, ta, mb, tb, -1, &s);
    long double tail = s.tail;
    if (mid) tail -= 0.5L * s.tied;
    const long double log_p = std::log(tail) - std::log(s.total);
    std::printf("%.17g\n", static_cast<double>(log_p < 0.0L ? log_p : 0.0L));
  }
  return 0;
}
