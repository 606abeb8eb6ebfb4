/* The process-wide ring of fixed-size records, for one producer and one
 * consumer. Each function answers 0 on success and -1 on failure. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Creates the ring with room for count units of unit bytes each. */
int RingBufferCreate(uint64_t count, uint64_t unit);
/* Frees the ring; nothing when there is none. */
void RingBufferDestroy(void);
/* Copies one unit from the caller's memory into the ring; -1 when full. */
int RingBufferPushOne(const void* unit);
/* On entry *count is the most units wanted. Points *pointer at the first
 * readable unit (valid until released) and sets *count to the contiguous units
 * there; -1 when the ring is empty. */
int RingBufferGet(void** pointer, uint64_t* count);
/* Releases count units obtained with RingBufferGet at pointer. */
int RingBufferSync(void* pointer, uint64_t count);

#ifdef __cplusplus
}
#endif
