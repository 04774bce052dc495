// The interpreter's small-object arenas, on memory advised for transparent huge pages.
#include "common/arenas.hpp"

#include <Python.h>

#include <cstdint>
#include <mutex>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace tv {

#if defined(__linux__) && defined(MADV_HUGEPAGE) && !defined(Py_GIL_DISABLED)

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// Reserved at a time, aligned to a huge page; the pages are made only as the arenas in it are used.
constexpr std::size_t kChunk = std::size_t{16} << 20;

struct Arenas {
    std::mutex m;
    PyObjectArenaAllocator prev{};
    // The one arena size served from the chunks, the first asked that divides a chunk; others go to `prev`.
    std::size_t size = 0;
    // The chunks stay mapped: a freed arena's pages go back to the kernel, its addresses to `spare`.
    std::vector<char*> chunks;
    std::vector<char*> spare;
    char* next = nullptr;
    char* end = nullptr;
};

// Never destroyed: the interpreter may free arenas late in the process's end.
Arenas& arenas() {
    static Arenas* a = new Arenas;
    return *a;
}

// Room in `spare` for every arena of the chunks, so that a free never allocates.
void room_for_spares(Arenas& a) {
    if (a.size) a.spare.reserve(a.chunks.size() * (kChunk / a.size));
}

// A new chunk to give arenas from. False, nothing changed, on failure.
bool reserve(Arenas& a) {
    void* r = mmap(nullptr, kChunk + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
    if (r == MAP_FAILED) return false;
    char* raw = static_cast<char*>(r);
    char* base = reinterpret_cast<char*>((reinterpret_cast<std::uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1));
    if (base > raw) munmap(raw, static_cast<std::size_t>(base - raw));
    char* tail = base + kChunk;
    if (raw + kChunk + kHugePage > tail) munmap(tail, static_cast<std::size_t>(raw + kChunk + kHugePage - tail));
    bool kept = madvise(base, kChunk, MADV_HUGEPAGE) == 0;
    if (kept) {
        try {
            a.chunks.push_back(base);
            room_for_spares(a);
        } catch (...) {
            if (!a.chunks.empty() && a.chunks.back() == base) a.chunks.pop_back();
            kept = false;
        }
    }
    if (!kept) {
        munmap(base, kChunk);
        return false;
    }
    a.next = base;
    a.end = base + kChunk;
    return true;
}

void* arena_alloc(void*, std::size_t size) {
    Arenas& a = arenas();
    {
        std::lock_guard<std::mutex> lock(a.m);
        if (!a.size && size && kChunk % size == 0 && size % 4096 == 0) {
            a.size = size;
            try {
                room_for_spares(a);
            } catch (...) {
                a.size = 0;
            }
        }
        if (a.size && size == a.size) {
            if (!a.spare.empty()) {
                char* p = a.spare.back();
                a.spare.pop_back();
                return p;
            }
            if (a.next != a.end || reserve(a)) {
                char* p = a.next;
                a.next += size;
                return p;
            }
        }
    }
    return a.prev.alloc(a.prev.ctx, size);
}

void arena_free(void*, void* ptr, std::size_t size) {
    Arenas& a = arenas();
    char* p = static_cast<char*>(ptr);
    {
        std::lock_guard<std::mutex> lock(a.m);
        for (char* base : a.chunks) {
            if (p < base || p >= base + kChunk) continue;
            madvise(p, size, MADV_DONTNEED);
            a.spare.push_back(p);  // room reserved with the chunk
            return;
        }
    }
    a.prev.free(a.prev.ctx, ptr, size);
}

}  // namespace

void place_arenas() {
    static std::once_flag once;
    std::call_once(once, [] {
        Arenas& a = arenas();
        PyObject_GetArenaAllocator(&a.prev);
        if (!a.prev.alloc || !a.prev.free) return;
        {
            std::lock_guard<std::mutex> lock(a.m);
            if (!reserve(a)) return;
        }
        PyObjectArenaAllocator mine{nullptr, arena_alloc, arena_free};
        PyObject_SetArenaAllocator(&mine);
    });
}

#else

void place_arenas() {}

#endif

}  // namespace tv
