// A tavrelmox that imports but registers nothing: the hand-out must then
// fail with the binding library's conversion error, not crash.
#include <pybind11/pybind11.h>

PYBIND11_MODULE(tavrelmox, m) { m.doc() = "registers no robot class"; }
