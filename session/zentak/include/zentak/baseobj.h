// Reference counting shared by the objects of libzentak and its users.
#pragma once

#include <atomic>
#include <cstdint>

// One 32-bit counter whose every access is atomic and sequentially consistent.
class AtomicCount {
public:
    explicit AtomicCount(unsigned int value = 0);
    AtomicCount(const AtomicCount&) = delete;
    AtomicCount& operator=(const AtomicCount&) = delete;

    int operator++();  // the new value
    int operator--();  // the new value
    operator int() const;

private:
    friend class baseobj;
    // Lowers the count by one only while it is at least one; false (count
    // unchanged) when it was already below one. The new value goes to *left.
    bool decrement_if_positive(int* left);

    std::atomic<int32_t> _value;
};

// A new object starts with one reference; the last unref deletes it.
class baseobj {
public:
    baseobj();
    baseobj(const baseobj&) = delete;
    baseobj& operator=(const baseobj&) = delete;

    virtual baseobj* ref();
    // The references left; 0 when this call deleted the object.
    virtual unsigned int unref();
    virtual int getrefs();
    virtual ~baseobj();

protected:
    AtomicCount _refs;
};
