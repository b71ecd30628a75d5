/*
 * sorting.h
 *    A sort that a cancel, a statement_timeout or pg_terminate_backend can
 *    stop: std::sort of blocks of blockItems, then merges of neighbouring
 *    blocks, each checking for interrupts every blockItems items it moves.
 *
 * std::sort of millions of items runs for seconds without a check; here no
 * stretch between two checks handles more than blockItems items.  Items
 * must be trivially copyable (they are moved with plain assignment and
 * memcpy); the merges take from the left among equals, so the order of
 * equal items is that of the blocks' sorts.  Include after the server's
 * headers (CHECK_FOR_INTERRUPTS, palloc_extended).  interruptibleSortInt32
 * below sorts int32 values by radix instead.
 */
#ifndef QUARVEL_SORTING_H
#define QUARVEL_SORTING_H

#include <algorithm>
#include <cstring>
#include <type_traits>

constexpr size_t blockItems = 1 << 14;

/* copies count items in blocks, checking for interrupts between them */
template <typename T>
static void
copyInterruptibly(T *to, const T *from, size_t count)
{
	for (size_t done = 0; done < count; done += blockItems)
	{
		CHECK_FOR_INTERRUPTS();
		memcpy(to + done, from + done, sizeof(T) * std::min(blockItems, count - done));
	}
}

template <typename T, typename Less>
static void
interruptibleSort(T *items, size_t count, Less less)
{
	static_assert(std::is_trivially_copyable<T>::value, "items moved as bytes");

	if (count <= blockItems)
	{
		std::sort(items, items + count, less);
		return;
	}
	for (size_t at = 0; at < count; at += blockItems)
	{
		CHECK_FOR_INTERRUPTS();
		std::sort(items + at, items + std::min(at + blockItems, count), less);
	}

	T		   *buffer = (T *) palloc_extended(sizeof(T) * count, MCXT_ALLOC_HUGE);
	T		   *from = items,
			   *to = buffer;

	for (size_t width = blockItems; width < count; width *= 2)
	{
		for (size_t low = 0; low < count; low += 2 * width)
		{
			size_t		middle = std::min(low + width, count),
						high = std::min(low + 2 * width, count),
						i = low,
						j = middle,
						k = low;

			while (i < middle && j < high)
			{
				if ((k & (blockItems - 1)) == 0)
					CHECK_FOR_INTERRUPTS();
				to[k++] = less(from[j], from[i]) ? from[j++] : from[i++];
			}
			copyInterruptibly(to + k, from + i, middle - i);
			k += middle - i;
			copyInterruptibly(to + k, from + j, high - j);
		}
		std::swap(from, to);
	}
	if (from != items)
		copyInterruptibly(items, from, count);
	pfree(buffer);
}

/*
 * int32 values in ascending order: a radix sort of four passes of a byte
 * each (the sign bit flipped, so that negative values come first), each
 * pass checking for interrupts every blockItems values; faster than
 * comparisons for the shingles' millions of values.
 */
static inline void
interruptibleSortInt32(int32_t *items, size_t count)
{
	if (count <= blockItems)
	{
		std::sort(items, items + count);
		return;
	}

	uint32_t   *buffer = (uint32_t *) palloc_extended(sizeof(uint32_t) * count, MCXT_ALLOC_HUGE);
	uint32_t   *from = (uint32_t *) items,
			   *to = buffer;

	for (int shift = 0; shift < 32; shift += 8)
	{
		size_t		starts[257] = {0};

		for (size_t i = 0; i < count; i++)
		{
			if ((i & (blockItems - 1)) == 0)
				CHECK_FOR_INTERRUPTS();
			starts[(((from[i] ^ 0x80000000u) >> shift) & 0xff) + 1]++;
		}
		for (int b = 0; b < 256; b++)
			starts[b + 1] += starts[b];
		for (size_t i = 0; i < count; i++)
		{
			if ((i & (blockItems - 1)) == 0)
				CHECK_FOR_INTERRUPTS();
			to[starts[((from[i] ^ 0x80000000u) >> shift) & 0xff]++] = from[i];
		}
		std::swap(from, to);
	}
	/* four passes: the values are back in items */
	pfree(buffer);
}

#endif							/* QUARVEL_SORTING_H */
