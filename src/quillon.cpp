#include <Python.h>
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "Quillon", nullptr, 0, nullptr};
PyMODINIT_FUNC PyInit_Quillon() { return PyModule_Create(&def); }
