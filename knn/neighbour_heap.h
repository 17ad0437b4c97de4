// The k best neighbours of one query found so far: a max-heap on
// (distance, point number), so its top is the one to drop next.
#ifndef MEXDIST_KNN_NEIGHBOUR_HEAP_H
#define MEXDIST_KNN_NEIGHBOUR_HEAP_H

#include <cstdint>
#include <limits>

struct NeighbourHeap {
    double* distances;
    std::int32_t* points;
    std::int64_t size;
    std::int64_t capacity;

    // The distance a newcomer must not exceed: +Inf until the heap is full.
    double worst() const {
        return size < capacity ? std::numeric_limits<double>::infinity() : distances[0];
    }

    void offer(double distance, std::int32_t point) {
        if (size < capacity) {
            siftUp(size++, distance, point);
        } else if (before(distance, point, distances[0], points[0])) {
            siftDown(0, distance, point);
        }
    }

    // Empties the heap into out (ascending by distance, then point number).
    void drainInto(double* outDistances, std::int32_t* outPoints) {
        while (size > 0) {
            --size;
            outDistances[size] = distances[0];
            outPoints[size] = points[0];
            siftDown(0, distances[size], points[size]);
        }
    }

    // Sorts the entries in place, ascending as drainInto leaves them; the
    // arrays are no heap after it.
    void sortInPlace() {
        while (size > 0) {
            const double topDistance = distances[0];
            const std::int32_t topPoint = points[0];
            --size;
            siftDown(0, distances[size], points[size]);
            distances[size] = topDistance;
            points[size] = topPoint;
        }
    }

  private:
    static bool before(double da, std::int32_t pa, double db, std::int32_t pb) {
        return da < db || (da == db && pa < pb);
    }
    void siftUp(std::int64_t at, double distance, std::int32_t point) {
        while (at > 0) {
            const std::int64_t parent = (at - 1) / 2;
            if (!before(distances[parent], points[parent], distance, point))
                break;
            distances[at] = distances[parent];
            points[at] = points[parent];
            at = parent;
        }
        distances[at] = distance;
        points[at] = point;
    }
    void siftDown(std::int64_t at, double distance, std::int32_t point) {
        for (;;) {
            std::int64_t child = 2 * at + 1;
            if (child >= size)
                break;
            if (child + 1 < size &&
                before(distances[child], points[child], distances[child + 1], points[child + 1]))
                ++child;
            if (!before(distance, point, distances[child], points[child]))
                break;
            distances[at] = distances[child];
            points[at] = points[child];
            at = child;
        }
        distances[at] = distance;
        points[at] = point;
    }
};

#endif
