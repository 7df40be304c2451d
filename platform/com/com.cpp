// COM stand-in: initialisation count, class registry and object creation.
#include "platform/com/com.h"

#include <pthread.h>

#include <cstring>
#include <new>

const K_GUID K_IID_IUnknown = {0x00000000, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

namespace {

// A node of the singly linked class list. g_com.classes owns the nodes, which K_UnregisterClass
// frees.
struct ClassEntry {
    K_GUID clsid;
    K_ClassFactory factory;
    ClassEntry* next;
};

struct ComState {
    // Guards both fields below. It is not recursive, so it must be released before calling a
    // factory that may come back into these functions.
    pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
    int initCount = 0;
    ClassEntry* classes = nullptr;
};
ComState g_com;

// Takes no lock itself: the caller holds g_com.lock and may use the returned entry just until it
// unlocks, since K_UnregisterClass can then delete it.
ClassEntry* FindClass(const K_GUID& clsid) {
    for (ClassEntry* e = g_com.classes; e; e = e->next)
        if (K_IsEqualGUID(e->clsid, clsid)) return e;
    return nullptr;
}

}  // namespace

bool K_IsEqualGUID(const K_GUID& a, const K_GUID& b) {
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 &&
           std::memcmp(a.data4, b.data4, sizeof a.data4) == 0;
}

K_HRESULT K_CoInitialize(void* reserved) {
    (void)reserved;
    pthread_mutex_lock(&g_com.lock);
    // The first call initialises; later ones succeed with S_FALSE and each
    // still needs its K_CoUninitialize.
    K_HRESULT hr = g_com.initCount == 0 ? K_S_OK : K_S_FALSE;
    ++g_com.initCount;
    pthread_mutex_unlock(&g_com.lock);
    return hr;
}

void K_CoUninitialize() {
    pthread_mutex_lock(&g_com.lock);
    // A surplus call leaves the count at zero. Registered classes stay in the list when the count
    // gets there.
    if (g_com.initCount > 0) --g_com.initCount;
    pthread_mutex_unlock(&g_com.lock);
}

void K_RegisterClass(const K_GUID& clsid, K_ClassFactory factory) {
    if (factory == nullptr) return;
    pthread_mutex_lock(&g_com.lock);
    // Replacing in place keeps one entry per clsid, so the first match FindClass meets is the sole
    // one.
    if (ClassEntry* e = FindClass(clsid)) {
        e->factory = factory;
    } else if (ClassEntry* added = new (std::nothrow) ClassEntry{clsid, factory, g_com.classes}) {
        g_com.classes = added;
    }
    pthread_mutex_unlock(&g_com.lock);
}

void K_UnregisterClass(const K_GUID& clsid) {
    pthread_mutex_lock(&g_com.lock);
    // link addresses the pointer that leads to the current node, so the head and a later node are
    // unlinked by the same assignment.
    for (ClassEntry** link = &g_com.classes; *link; link = &(*link)->next) {
        if (K_IsEqualGUID((*link)->clsid, clsid)) {
            ClassEntry* gone = *link;
            *link = gone->next;
            delete gone;
            break;
        }
    }
    pthread_mutex_unlock(&g_com.lock);
}

K_HRESULT K_CoCreateInstance(const K_GUID& clsid, K_IUnknown* outer, uint32_t context, const K_GUID& iid,
                             void** object) {
    (void)context;
    if (object == nullptr) return K_E_INVALIDARG;
    *object = nullptr;
    pthread_mutex_lock(&g_com.lock);
    bool initialised = g_com.initCount > 0;
    ClassEntry* entry = initialised ? FindClass(clsid) : nullptr;
    // Copied out under the lock because the entry may be deleted after the unlock; the factory
    // then runs unlocked.
    K_ClassFactory factory = entry ? entry->factory : nullptr;
    pthread_mutex_unlock(&g_com.lock);
    if (!initialised) return K_CO_E_NOTINITIALIZED;
    if (factory == nullptr) return K_REGDB_E_CLASSNOTREG;
    // None of the platform's objects can be aggregated.
    constexpr K_HRESULT kNoAggregation = static_cast<K_HRESULT>(0x80040110u);
    if (outer != nullptr) return kNoAggregation;
    K_HRESULT hr = factory(iid, object);
    // Clears whatever a failing factory may have left behind, so an error comes with a null
    // object.
    if (K_FAILED(hr)) *object = nullptr;
    return hr;
}
