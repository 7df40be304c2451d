// COM initialisation, the class registry and object creation.
#include <gtest/gtest.h>

#include "platform/com/com.h"

namespace {

const K_GUID kClsidWidget = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// Equal to the class ID up to the last byte of data4, so a comparison that stopped short would
// take the two for the same.
const K_GUID kIidWidget = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 9}};
const K_GUID kIidOther = {0x87654321, 0, 0, {0, 0, 0, 0, 0, 0, 0, 0}};

// Raised by the constructor and lowered by the destructor, so a reference that was not given back
// shows as a count above 0.
int g_alive = 0;

// Starts with one reference, which belongs to whoever made it. The destructor is private, so a
// widget must live on the heap and end through Release.
class Widget final : public K_IUnknown {
public:
    Widget() { ++g_alive; }
    K_HRESULT QueryInterface(const K_GUID& iid, void** object) override {
        if (K_IsEqualGUID(iid, K_IID_IUnknown) || K_IsEqualGUID(iid, kIidWidget)) {
            *object = this;
            AddRef();
            return K_S_OK;
        }
        *object = nullptr;
        return K_E_NOINTERFACE;
    }
    uint32_t AddRef() override { return ++refs_; }
    uint32_t Release() override {
        // The count is kept in a local because refs_ is gone once the object has deleted itself.
        uint32_t left = --refs_;
        if (left == 0) delete this;
        return left;
    }
    int Value() const { return 99; }

private:
    ~Widget() { --g_alive; }
    uint32_t refs_ = 1;
};

// When the interface is found the count goes 1, 2, 1 and the caller holds the last reference. When
// it is refused the count goes 1, 0, so Release destroys the widget and the caller gets null.
K_HRESULT MakeWidget(const K_GUID& iid, void** object) {
    Widget* w = new Widget();
    K_HRESULT hr = w->QueryInterface(iid, object);
    w->Release();
    return hr;
}

TEST(Com, GuidEquality) {
    K_GUID copy = kClsidWidget;
    EXPECT_TRUE(K_IsEqualGUID(copy, kClsidWidget));
    EXPECT_FALSE(K_IsEqualGUID(kClsidWidget, kIidWidget));  // last byte differs
    copy.data2 = 0;
    EXPECT_FALSE(K_IsEqualGUID(copy, kClsidWidget));
    EXPECT_EQ(K_IID_IUnknown.data1, 0u);
    EXPECT_EQ(K_IID_IUnknown.data4[0], 0xC0);
    EXPECT_EQ(K_IID_IUnknown.data4[7], 0x46);
}

TEST(Com, CreateInstanceNeedsInitialisationAndARegisteredClass) {
    K_RegisterClass(kClsidWidget, MakeWidget);
    // Starts non-null so that the null check below proves the failed call wrote to it.
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(K_CoCreateInstance(kClsidWidget, nullptr, K_CLSCTX_ALL, kIidWidget, &object), K_CO_E_NOTINITIALIZED);
    EXPECT_EQ(object, nullptr);

    EXPECT_EQ(K_CoInitialize(nullptr), K_S_OK);
    EXPECT_EQ(K_CoInitialize(nullptr), K_S_FALSE);  // nested

    object = reinterpret_cast<void*>(1);
    EXPECT_EQ(K_CoCreateInstance(kIidOther, nullptr, K_CLSCTX_ALL, kIidWidget, &object), K_REGDB_E_CLASSNOTREG);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(K_CoCreateInstance(kClsidWidget, nullptr, K_CLSCTX_ALL, kIidOther, &object), K_E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    // The refused interface still had a widget made for it, which the factory's Release must have
    // destroyed.
    EXPECT_EQ(g_alive, 0);
    EXPECT_EQ(K_CoCreateInstance(kClsidWidget, nullptr, K_CLSCTX_ALL, kIidWidget, nullptr), K_E_INVALIDARG);

    ASSERT_EQ(K_CoCreateInstance(kClsidWidget, nullptr, K_CLSCTX_ALL, kIidWidget, &object), K_S_OK);
    auto* widget = static_cast<Widget*>(object);
    EXPECT_EQ(widget->Value(), 99);
    EXPECT_EQ(g_alive, 1);
    EXPECT_EQ(widget->Release(), 0u);
    EXPECT_EQ(g_alive, 0);

    K_UnregisterClass(kClsidWidget);
    EXPECT_EQ(K_CoCreateInstance(kClsidWidget, nullptr, K_CLSCTX_ALL, kIidWidget, &object), K_REGDB_E_CLASSNOTREG);

    // Still initialised once; the second uninitialise ends it.
    K_CoUninitialize();
    // Without the class back in the registry, the next call would fail whether or not COM was
    // still initialised.
    K_RegisterClass(kClsidWidget, MakeWidget);
    EXPECT_EQ(K_CoCreateInstance(kClsidWidget, nullptr, K_CLSCTX_ALL, K_IID_IUnknown, &object), K_S_OK);
    static_cast<K_IUnknown*>(object)->Release();
    K_CoUninitialize();
    EXPECT_EQ(K_CoCreateInstance(kClsidWidget, nullptr, K_CLSCTX_ALL, kIidWidget, &object), K_CO_E_NOTINITIALIZED);
    K_CoUninitialize();  // one too many: harmless
    EXPECT_EQ(K_CoInitialize(nullptr), K_S_OK);
    K_CoUninitialize();
    K_UnregisterClass(kClsidWidget);
}

// Returns a code that MakeWidget never returns, so the result tells which factory ran.
K_HRESULT FailingFactory(const K_GUID&, void** object) {
    *object = nullptr;
    return K_E_OUTOFMEMORY;
}

TEST(Com, RegisteringAgainReplacesTheFactory) {
    K_CoInitialize(nullptr);
    K_RegisterClass(kClsidWidget, MakeWidget);
    K_RegisterClass(kClsidWidget, FailingFactory);
    void* object = reinterpret_cast<void*>(1);
    EXPECT_EQ(K_CoCreateInstance(kClsidWidget, nullptr, K_CLSCTX_ALL, kIidWidget, &object), K_E_OUTOFMEMORY);
    EXPECT_EQ(object, nullptr);
    K_UnregisterClass(kClsidWidget);
    K_CoUninitialize();
}

}  // namespace
