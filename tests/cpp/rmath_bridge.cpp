// Outside R, the package's density comes from R's standalone math library,
// which exports it under its plain name rather than R's prefixed one.

extern "C" double dnbinom(double x, double size, double prob, int give_log);

extern "C" double Rf_dnbinom(double x, double size, double prob,
                             int give_log) {
  return dnbinom(x, size, prob, give_log);
}
