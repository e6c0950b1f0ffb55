// Lists, dicts, sets and tuples, walking an iterable, unpacking a pair.
#pragma once

#include "runtime/calls.hpp"

namespace rt {

// sorted(iterable), as a new list.
inline Object sorted_list(PyObject* iterable) {
    Object items = ref(PySequence_List(iterable));
    require(PyList_Sort(items));
    return items;
}
// The item at `index` of a list that only we hold, moved out: None takes its place.
inline Object take_item(PyObject* list, Py_ssize_t index) noexcept {
    PyObject* item = PyList_GET_ITEM(list, index);
    PyList_SET_ITEM(list, index, Py_NewRef(Py_None));
    return Object::steal(item);
}
// sequence[0], as subscription finds it; read directly from a non-empty exact list.
inline Object first_of(PyObject* sequence) {
    if (PyList_CheckExact(sequence) && PyList_GET_SIZE(sequence) > 0) {
        return Object::borrow(PyList_GET_ITEM(sequence, 0));
    }
    Object zero = ref(PyLong_FromLong(0));
    return ref(PyObject_GetItem(sequence, zero));
}
inline Object new_list() {
    return ref(PyList_New(0));
}
inline Object new_dict() {
    return ref(PyDict_New());
}
inline Object new_set() {
    return ref(PySet_New(nullptr));
}
inline void append(PyObject* list, PyObject* item) {
    require(PyList_Append(list, item));
}
inline void set_item(PyObject* dict, PyObject* key, PyObject* value) {
    require(PyDict_SetItem(dict, key, value));
}
inline void set_add(PyObject* set, PyObject* item) {
    require(PySet_Add(set, item));
}
inline bool contains(PyObject* container, PyObject* item) {
    int r = PySequence_Contains(container, item);
    require(r);
    return r != 0;
}
template <typename... A>
Object tuple(const A&... items) {
    Object t = ref(PyTuple_Pack(sizeof...(A), detail::raw(items)...));
    // A tuple of objects the collector does not track needs no tracking either; the
    // collector would find that out itself at its next pass (as it does for every tuple).
    if ((!PyObject_IS_GC(detail::raw(items)) && ...)) PyObject_GC_UnTrack(t);
    return t;
}

// Walks any iterable inside a coroutine body, where a callback cannot await: lists and
// tuples by index (seeing items appended meanwhile), anything else through iter().
class Iterate {
  public:
    explicit Iterate(PyObject* iterable) {
        if (PyList_CheckExact(iterable) || PyTuple_CheckExact(iterable)) {
            sequence_ = Object::borrow(iterable);
        } else {
            iterator_ = ref(PyObject_GetIter(iterable));
        }
    }
    // The next item, or a null Object at the end.
    Object next() {
        if (sequence_) {
            if (index_ < PySequence_Fast_GET_SIZE(sequence_.get())) {
                return Object::borrow(PySequence_Fast_GET_ITEM(sequence_.get(), index_++));
            }
            return Object();
        }
        if (PyObject* item = PyIter_Next(iterator_)) return Object::steal(item);
        if (PyErr_Occurred()) throw Error{};
        return Object();
    }
    // The reference that the walk holds, for keep_visible() in a coroutine body.
    PyObject** slot() noexcept { return sequence_ ? sequence_.slot() : iterator_.slot(); }

  private:
    Object sequence_;
    Object iterator_;
    Py_ssize_t index_ = 0;
};

// `a, b = value`, with the interpreter's messages.
std::pair<Object, Object> unpack2(PyObject* value);

}  // namespace rt
