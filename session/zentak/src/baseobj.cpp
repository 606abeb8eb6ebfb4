/*
 * Builds baseobj's reference counting on an atomic counter. The constructor takes the first
 * reference, ref adds one, and unref takes one away through a compare-and-swap loop that never
 * goes below zero, deleting the object when the count reaches zero. A failed check is reported and
 * the call refused instead of corrupting the count.
 */
#include "zentak/baseobj.h"

#include "check.h"

AtomicCount::AtomicCount(unsigned int value) : _value(static_cast<int32_t>(value)) {}

int AtomicCount::operator++() {
    return _value.fetch_add(1) + 1;
}

int AtomicCount::operator--() {
    return _value.fetch_sub(1) - 1;
}

AtomicCount::operator int() const {
    return _value.load();
}

bool AtomicCount::decrement_if_positive(int* left) {
    int32_t current = _value.load();
    // On failure, compare_exchange_weak reloads current, so the below-one test runs again on the
    // fresh value; two threads unref at 1: one wins 1 to 0, the other then sees 0 and gets false.
    do {
        if (current < 1) {
            *left = current;
            return false;
        }
    } while (!_value.compare_exchange_weak(current, current - 1));
    *left = current - 1;
    return true;
}

baseobj::baseobj() : _refs(0) {
    // Inside the constructor this virtual call runs baseobj::ref, lifting the count from 0 to 1.
    ref();
}

baseobj* baseobj::ref() {
    // A negative count means the object is already gone or corrupt; counting
    // on from there would only hide it.
    if (tos::detail::check(static_cast<int>(_refs) >= 0, "baseobj", "refs >= 0")) {
        ++_refs;
    }
    return this;
}

unsigned int baseobj::unref() {
    int left = 0;
    if (!tos::detail::check(_refs.decrement_if_positive(&left), "baseobj", "refs > 0")) {
        return 0;
    }
    if (left == 0) {
        // Nothing of the object may be used after this; left and the return value are locals only.
        delete this;
        return 0;
    }
    return static_cast<unsigned int>(left);
}

int baseobj::getrefs() {
    return _refs;
}

baseobj::~baseobj() {
    int refs = _refs;
    // 0 is the count after the last unref; 1 is an object deleted directly without any unref.
    tos::detail::check(refs == 0 || refs == 1, "baseobj",
                       "(refs == 0 || refs == 1) &&\"ref and unref must one by one\"");
}
