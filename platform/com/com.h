// COM stand-in: object lifetime rules, class registration and creation for
// the platform's own objects (DirectDraw, DirectSound, DirectInput ...).
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

using K_HRESULT = int32_t;
constexpr K_HRESULT K_S_OK = 0;
constexpr K_HRESULT K_S_FALSE = 1;
constexpr K_HRESULT K_E_FAIL = static_cast<K_HRESULT>(0x80004005u);
constexpr K_HRESULT K_E_NOINTERFACE = static_cast<K_HRESULT>(0x80004002u);
constexpr K_HRESULT K_E_OUTOFMEMORY = static_cast<K_HRESULT>(0x8007000Eu);
constexpr K_HRESULT K_E_INVALIDARG = static_cast<K_HRESULT>(0x80070057u);
constexpr K_HRESULT K_REGDB_E_CLASSNOTREG = static_cast<K_HRESULT>(0x80040154u);
constexpr K_HRESULT K_CO_E_NOTINITIALIZED = static_cast<K_HRESULT>(0x800401F0u);
inline bool K_FAILED(K_HRESULT hr) { return hr < 0; }
inline bool K_SUCCEEDED(K_HRESULT hr) { return hr >= 0; }

struct K_GUID {
    uint32_t data1;
    uint16_t data2, data3;
    uint8_t data4[8];
};
bool K_IsEqualGUID(const K_GUID& a, const K_GUID& b);

constexpr uint32_t K_CLSCTX_ALL = 0x17;

// Base of every platform object handed to the library. Objects delete
// themselves when their reference count drops to zero.
class K_IUnknown {
public:
    virtual K_HRESULT QueryInterface(const K_GUID& iid, void** object) = 0;
    virtual uint32_t AddRef() = 0;
    virtual uint32_t Release() = 0;

protected:
    ~K_IUnknown() = default;
};

extern const K_GUID K_IID_IUnknown;

// The lifetime rules of a platform object that implements Interface and
// answers K_IID_IUnknown and the interface ids Iids. It starts with one
// reference; the Release that drops the last one deletes it as a Derived,
// so its clean-up belongs in Derived's destructor.
template <class Derived, class Interface, const K_GUID&... Iids>
class K_ComObject : public Interface {
public:
    K_HRESULT QueryInterface(const K_GUID& iid, void** object) override {
        if (object == nullptr) return K_E_INVALIDARG;
        if (K_IsEqualGUID(iid, K_IID_IUnknown) || (K_IsEqualGUID(iid, Iids) || ...)) {
            AddRef();
            *object = static_cast<Interface*>(this);
            return K_S_OK;
        }
        *object = nullptr;
        return K_E_NOINTERFACE;
    }
    uint32_t AddRef() override { return refs_.fetch_add(1) + 1; }
    uint32_t Release() override {
        uint32_t left = refs_.fetch_sub(1) - 1;
        if (left == 0) delete static_cast<Derived*>(this);
        return left;
    }

protected:
    ~K_ComObject() = default;

private:
    std::atomic<uint32_t> refs_{1};
};

// A class factory (K_ClassFactory) for T: a new object handed out as iid,
// gone again when it does not answer iid.
template <class T>
K_HRESULT K_CreateObject(const K_GUID& iid, void** object) {
    T* created = new (std::nothrow) T();
    if (created == nullptr) return K_E_OUTOFMEMORY;
    K_HRESULT hr = created->QueryInterface(iid, object);
    created->Release();
    return hr;
}

K_HRESULT K_CoInitialize(void* reserved);
void K_CoUninitialize();

// A factory makes a new object and asks it for iid.
using K_ClassFactory = K_HRESULT (*)(const K_GUID& iid, void** object);
// Adds or replaces the factory of a class (stand-ins and test doubles).
void K_RegisterClass(const K_GUID& clsid, K_ClassFactory factory);
void K_UnregisterClass(const K_GUID& clsid);
// Fails with K_CO_E_NOTINITIALIZED before K_CoInitialize, with
// K_REGDB_E_CLASSNOTREG for an unknown class.
K_HRESULT K_CoCreateInstance(const K_GUID& clsid, K_IUnknown* outer, uint32_t context, const K_GUID& iid,
                             void** object);
