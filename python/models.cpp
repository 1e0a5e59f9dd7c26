/*
 * Implements the Models heap type, which owns a parsed pair of predictor models, and the helpers
 * through which module functions take one as an optional argument. models_new parses both byte
 * arguments before allocating the object, so a failed parse leaves nothing to free.
 * add_models_type creates the type and records it in models_type, which to_models checks arguments
 * against. chosen_pair and registry fall back to the built-in pair when no Models was given, and
 * builtin_models reports that pair's names and identifiers.
 */
#include "python/models.hpp"

#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/entry.hpp"

namespace qelvo::python {
namespace {

// Set by add_models_type; while null, to_models rejects every argument other than None.
PyTypeObject* models_type = nullptr;

// Both arguments are required and may also be given by keyword.
PyObject* models_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"model_2d", "model_3d", nullptr};
  PyObject* model_2d = nullptr;
  PyObject* model_3d = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:Models", const_cast<char**>(keywords), &model_2d, &model_3d))
    return nullptr;
  std::span<const std::uint8_t> bytes_2d, bytes_3d;
  if (!to_bytes(model_2d, "model_2d", bytes_2d) || !to_bytes(model_3d, "model_3d", bytes_3d)) return nullptr;
  // The 2-D bytes are parsed first, so when both are bad only the 2-D error is reported.
  auto parsed_2d = codec::Model::from_bytes(bytes_2d);
  if (!parsed_2d) return raise_codec_error(parsed_2d.error());
  auto parsed_3d = codec::Model::from_bytes(bytes_3d);
  if (!parsed_3d) return raise_codec_error(parsed_3d.error());
  // tp_alloc zero-fills the object, so if `new` below throws, PyRef frees an object whose `pair`
  // is null, dealloc deletes null (which does nothing), and guarded turns the throw into
  // MemoryError.
  PyRef self(type->tp_alloc(type, 0));
  if (!self) return nullptr;
  reinterpret_cast<PyModels*>(self.get())->pair = new codec::ModelSet{std::move(*parsed_2d), std::move(*parsed_3d)};
  return self.release();
}

// Heap-type instances hold a reference to their type: the type is read before the memory is freed
// and dropped after.
void models_dealloc(PyObject* self) {
  delete reinterpret_cast<PyModels*>(self)->pair;
  PyTypeObject* type = Py_TYPE(self);
  type->tp_free(self);
  Py_DECREF(type);
}

PyObject* models_ids(PyObject* self, void*) {
  const codec::ModelSet& pair = *reinterpret_cast<PyModels*>(self)->pair;
  // Returns a tuple of two str: the 2-D identifier, then the 3-D one.
  return Py_BuildValue("(ss)", pair.model_2d.id.text().c_str(), pair.model_3d.id.text().c_str());
}

PyObject* models_repr(PyObject* self) {
  const codec::ModelSet& pair = *reinterpret_cast<PyModels*>(self)->pair;
  // With model names "a" and "b" this gives "Models(2d=a, 3d=b)".
  const std::string text = "Models(2d=" + pair.model_2d.name + ", 3d=" + pair.model_3d.name + ")";
  return PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size()));
}

PyGetSetDef models_getset[] = {
    {"ids", models_ids, nullptr, "Identifiers of the 2-D and 3-D models.", nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// Constructor and repr are wrapped in guarded so a C++ exception becomes a Python exception
// instead of crossing the interpreter.
PyType_Slot models_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(guarded<"Models", models_new, PyTypeObject*, PyObject*, PyObject*>)},
    {Py_tp_dealloc, reinterpret_cast<void*>(models_dealloc)},
    {Py_tp_repr, reinterpret_cast<void*>(guarded<"Models.__repr__", models_repr, PyObject*>)},
    {Py_tp_getset, models_getset},
    {Py_tp_doc, const_cast<char*>("Models(model_2d, model_3d)\n--\n\nA pair of predictor models (2-D and 3-D).")},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE allows subclasses, whose instances also pass the PyObject_TypeCheck in
// to_models.
PyType_Spec models_spec = {"qelvo.Models", sizeof(PyModels), 0, Py_TPFLAGS_DEFAULT | Py_TPFLAGS_BASETYPE,
                           models_slots};

PyObject* name_and_id(const codec::Model& model) {
  return Py_BuildValue("(ss)", model.name.c_str(), model.id.text().c_str());
}

}  // namespace

int add_models_type(PyObject* module) {
  // A new reference; on success the module takes it and models_type keeps the one added below.
  PyObject* type = PyType_FromSpec(&models_spec);
  if (type == nullptr) return -1;
  models_type = reinterpret_cast<PyTypeObject*>(type);
  Py_INCREF(type);  // one reference stays with models_type for the life of the process
  if (PyModule_AddObject(module, "Models", type) != 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

// `out` is cleared first so that no path leaves it pointing at an earlier argument.
bool to_models(PyObject* argument, const char* name, PyModels*& out) {
  out = nullptr;
  if (!given(argument)) return true;
  if (models_type == nullptr || !PyObject_TypeCheck(argument, models_type)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be a qelvo.Models instance, not %.200s", name,
                 Py_TYPE(argument)->tp_name);
    return false;
  }
  out = reinterpret_cast<PyModels*>(argument);
  return true;
}

const codec::ModelSet& chosen_pair(const PyModels* models) {
  // The reference points into the Models object, so it is valid only while that object lives.
  return models != nullptr ? *models->pair : codec::ModelSet::builtin();
}

codec::ModelRegistry registry(const PyModels* models) {
  return codec::ModelRegistry::standard(models != nullptr ? models->pair : nullptr);
}

// Builds {"2d": (name, id), "3d": (name, id)}; any failure drops the partial dict and leaves its
// exception set.
PyObject* builtin_models(PyObject*, PyObject*) {
  const codec::ModelSet& builtin = codec::ModelSet::builtin();
  PyRef result(PyDict_New());
  if (!result) return nullptr;
  for (auto [key, model] : {std::pair{"2d", &builtin.model_2d}, std::pair{"3d", &builtin.model_3d}}) {
    PyRef entry(name_and_id(*model));
    if (!entry || PyDict_SetItemString(result.get(), key, entry.get()) != 0) return nullptr;
  }
  return result.release();
}

}  // namespace qelvo::python
