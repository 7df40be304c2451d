// COM stand-in: object lifetime rules, class registration and creation for
// the platform's own objects (DirectDraw, DirectSound, DirectInput ...).
#pragma once

#include <cstdint>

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

