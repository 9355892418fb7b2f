/* The run-time ABI's floating-point comparisons, each 1 when its relation
 * holds and 0 when it does not or the operands are unordered (a NaN): over
 * the soft-float comparisons, which return a three-way result with
 * unordered mapped to the side that makes the relation false. */
int __eqsf2(float a, float b);
int __lesf2(float a, float b);
int __gesf2(float a, float b);
int __eqdf2(double a, double b);
int __ledf2(double a, double b);
int __gedf2(double a, double b);

int __aeabi_fcmpeq(float a, float b);
int __aeabi_fcmplt(float a, float b);
int __aeabi_fcmple(float a, float b);
int __aeabi_fcmpge(float a, float b);
int __aeabi_fcmpgt(float a, float b);
int __aeabi_dcmpeq(double a, double b);
int __aeabi_dcmplt(double a, double b);
int __aeabi_dcmple(double a, double b);
int __aeabi_dcmpge(double a, double b);
int __aeabi_dcmpgt(double a, double b);

int __aeabi_fcmpeq(float a, float b) { return __eqsf2(a, b) == 0; }
int __aeabi_fcmplt(float a, float b) { return __lesf2(a, b) < 0; }
int __aeabi_fcmple(float a, float b) { return __lesf2(a, b) <= 0; }
int __aeabi_fcmpge(float a, float b) { return __gesf2(a, b) >= 0; }
int __aeabi_fcmpgt(float a, float b) { return __gesf2(a, b) > 0; }
int __aeabi_dcmpeq(double a, double b) { return __eqdf2(a, b) == 0; }
int __aeabi_dcmplt(double a, double b) { return __ledf2(a, b) < 0; }
int __aeabi_dcmple(double a, double b) { return __ledf2(a, b) <= 0; }
int __aeabi_dcmpge(double a, double b) { return __gedf2(a, b) >= 0; }
int __aeabi_dcmpgt(double a, double b) { return __gedf2(a, b) > 0; }
