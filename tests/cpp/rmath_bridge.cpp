// Outside R, the package's densities come from R's standalone math library,
// which exports them under their plain names rather than R's prefixed ones.
// The kernel uses dnbinom; the engine dnbinom_mu, dpois, lgammafn and
// log1pmx; the tests' binomial reference dbinom. A function of Rmath.h that
// the native code starts to use needs its line here too (the link fails
// until it has one).

extern "C" {

double dnbinom(double x, double size, double prob, int give_log);
double dnbinom_mu(double x, double size, double mu, int give_log);
double dpois(double x, double lambda, int give_log);
double dbinom(double x, double n, double p, int give_log);
double lgammafn(double x);
double log1pmx(double x);

double Rf_dnbinom(double x, double size, double prob, int give_log) {
  return dnbinom(x, size, prob, give_log);
}

double Rf_dnbinom_mu(double x, double size, double mu, int give_log) {
  return dnbinom_mu(x, size, mu, give_log);
}

double Rf_dpois(double x, double lambda, int give_log) {
  return dpois(x, lambda, give_log);
}

double Rf_dbinom(double x, double n, double p, int give_log) {
  return dbinom(x, n, p, give_log);
}

double Rf_lgammafn(double x) { return lgammafn(x); }

double Rf_log1pmx(double x) { return log1pmx(x); }

}  // extern "C"
