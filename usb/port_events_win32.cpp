// Device changes on Windows: WM_DEVICECHANGE to a message-only window that a
// thread of its own creates and pumps.
//
// Why a window and not CM_Register_Notification: the window's notifications
// (RegisterDeviceNotificationW) exist on every Windows this library runs on,
// and Wine has them too, so the same code runs in our Wine tests; Wine 8's
// cfgmgr32 has no CM_Register_Notification at all. What the window costs,
// user32.dll, is loaded here at run time: the DLL itself still imports
// kernel32 alone, and where user32 cannot be loaded openPortEvents() gives
// null and the watch polls.
//
// The window is registered for two interface classes: USB devices (every USB
// device, so every FTDI chip that the D2XX driver serves, comes and goes with
// one) and serial ports (an adapter under FTDI's virtual COM port driver).
// Arrivals and completed removals of either wake a wait; the rest (queries,
// other classes) does not. The notification only says "look again": the
// watch lists the ports itself, and its period catches a driver that is not
// ready yet when its device's interface arrives.
//
// Every object owns its thread, its window and its window class (named after
// the object), so several watches live side by side and one's end leaves the
// others alone; the class is unregistered before the DLL can be unloaded.
// The thread is started and joined by the watch, never from DllMain.
#include "usb/port_events.h"

#include "core/platform.h"

#include <windows.h>

#include <dbt.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace tessavo {
namespace {

// GUID_DEVINTERFACE_USB_DEVICE and GUID_DEVINTERFACE_COMPORT.
constexpr GUID kUsbDeviceInterface = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr GUID kSerialPortInterface = {0x86E0D1E0, 0x8089, 0x11D0, {0x9C, 0xE4, 0x08, 0x00, 0x3E, 0x30, 0x1F, 0x73}};
constexpr GUID kWatchedClasses[] = {kUsbDeviceInterface, kSerialPortInterface};
constexpr size_t kClassCount = sizeof kWatchedClasses / sizeof kWatchedClasses[0];

// The class names of our windows begin with this (the Wine test finds its
// windows by it).
constexpr wchar_t kClassPrefix[] = L"TessavoPortEvents-";

std::string errorText(const char* what, DWORD code)
{
    return std::string(what) + " failed (error " + std::to_string(code) + ")";
}

// What the window needs of user32.dll.
struct User32 {
    HMODULE module = nullptr;
    decltype(&::RegisterClassExW) registerClass = nullptr;
    decltype(&::UnregisterClassW) unregisterClass = nullptr;
    decltype(&::CreateWindowExW) createWindow = nullptr;
    decltype(&::DestroyWindow) destroyWindow = nullptr;
    decltype(&::DefWindowProcW) defaultProcedure = nullptr;
    decltype(&::RegisterDeviceNotificationW) registerNotification = nullptr;
    decltype(&::UnregisterDeviceNotification) unregisterNotification = nullptr;
    decltype(&::MsgWaitForMultipleObjectsEx) waitForMessages = nullptr;
    decltype(&::PeekMessageW) peekMessage = nullptr;
    decltype(&::DispatchMessageW) dispatchMessage = nullptr;

    User32() = default;
    User32(const User32&) = delete;
    User32& operator=(const User32&) = delete;
    ~User32()
    {
        if (module != nullptr)
            FreeLibrary(module);
    }

    template <typename F>
    bool resolve(F& function, const char* name, std::string* why)
    {
        function = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        if (function == nullptr)
            *why = std::string("user32.dll has no ") + name;
        return function != nullptr;
    }

    bool load(std::string* why)
    {
        // From the system folder only; where the search flag is unknown
        // (Windows 7 without its update) the plain load still finds the
        // system's, user32 being one of the known DLLs.
        module = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (module == nullptr)
            module = LoadLibraryW(L"user32.dll");
        if (module == nullptr) {
            *why = errorText("loading user32.dll", GetLastError());
            return false;
        }
        return resolve(registerClass, "RegisterClassExW", why) && resolve(unregisterClass, "UnregisterClassW", why) &&
               resolve(createWindow, "CreateWindowExW", why) && resolve(destroyWindow, "DestroyWindow", why) &&
               resolve(defaultProcedure, "DefWindowProcW", why) &&
               resolve(registerNotification, "RegisterDeviceNotificationW", why) &&
               resolve(unregisterNotification, "UnregisterDeviceNotification", why) &&
               resolve(waitForMessages, "MsgWaitForMultipleObjectsEx", why) &&
               resolve(peekMessage, "PeekMessageW", why) && resolve(dispatchMessage, "DispatchMessageW", why);
    }
};

// True for the arrival or removal of an interface of a watched class.
bool concernsPorts(WPARAM event, LPARAM data)
{
    if (event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE)
        return false;
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(data);
    if (header == nullptr || header->dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        header->dbch_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid) + sizeof(GUID))
        return false;
    const auto* device = reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(data);
    for (const GUID& watched : kWatchedClasses) {
        if (std::memcmp(&device->dbcc_classguid, &watched, sizeof(GUID)) == 0)
            return true;
    }
    return false;
}

class WindowPortEvents final : public PortEvents {
public:
    WindowPortEvents() = default;
    ~WindowPortEvents() override
    {
        stop_.set();
        thread_.join();
    }
    WindowPortEvents(const WindowPortEvents&) = delete;
    WindowPortEvents& operator=(const WindowPortEvents&) = delete;

    bool start(std::string* why)
    {
        if (changed_.nativeHandle() == nullptr || interrupted_.nativeHandle() == nullptr ||
            stop_.nativeHandle() == nullptr || ready_.nativeHandle() == nullptr) {
            *why = errorText("creating an event", GetLastError());
            return false;
        }
        if (!user_.load(why))
            return false;
        if (!thread_.start(&WindowPortEvents::run, this)) {
            *why = errorText("starting the device notification thread", static_cast<DWORD>(thread_.lastError()));
            return false;
        }
        // The thread always says how its start went; should it vanish
        // without a word (the process ending), its end is the answer.
        while (ready_.waitRealNs(50'000'000) != WaitResult::Signalled) {
            if (!thread_.running())
                break;
        }
        if (!windowReady_.load(std::memory_order_acquire)) {
            thread_.join();
            *why = startError_.empty() ? std::string("the device notification thread ended") : startError_;
            return false;
        }
        return true;
    }

    bool wait(std::chrono::milliseconds timeout) override
    {
        // The interrupt comes first: when both are set the wait ends as
        // interrupted, and the change stays for the next wait.
        HANDLE handles[2] = {static_cast<HANDLE>(interrupted_.nativeHandle()),
                             static_cast<HANDLE>(changed_.nativeHandle())};
        const auto ms = timeout.count() <= 0 ? 0 : timeout.count() >= 0x7FFFFFFE ? 0x7FFFFFFE : timeout.count();
        return WaitForMultipleObjects(2, handles, FALSE, static_cast<DWORD>(ms)) == WAIT_OBJECT_0 + 1;
    }

    // An interrupt that finds no wait under way ends the next one: an owner
    // that sets its stop flag and interrupts just before its thread waits is
    // not left waiting for the whole period. Interrupts do not add up.
    void interrupt() override { interrupted_.set(); }

private:
    static unsigned run(void* argument)
    {
        static_cast<WindowPortEvents*>(argument)->serve();
        return 0;
    }

    static LRESULT CALLBACK procedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
    {
        // Messages of a window come on the thread that made it: the thread's
        // object is this window's.
        WindowPortEvents* self = owner_;
        if (self == nullptr)
            return 0;
        if (message == WM_DEVICECHANGE) {
            if (concernsPorts(wParam, lParam))
                self->changed_.set();
            return TRUE;
        }
        return self->user_.defaultProcedure(window, message, wParam, lParam);
    }

    void fail(std::string text)
    {
        startError_ = std::move(text);
        ready_.set();
    }

    void serve()
    {
        owner_ = this;
        HINSTANCE instance = nullptr;
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           reinterpret_cast<LPCWSTR>(&WindowPortEvents::procedure), &instance);
        const std::wstring name = kClassPrefix + std::to_wstring(reinterpret_cast<uintptr_t>(this));
        const wchar_t* className = name.c_str();
        WNDCLASSEXW windowClass{};
        windowClass.cbSize = sizeof windowClass;
        windowClass.lpfnWndProc = &WindowPortEvents::procedure;
        windowClass.hInstance = instance;
        windowClass.lpszClassName = className;
        if (user_.registerClass(&windowClass) == 0) {
            fail(errorText("RegisterClassExW", GetLastError()));
            return;
        }
        HWND window = user_.createWindow(0, className, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, nullptr);
        if (window == nullptr) {
            fail(errorText("CreateWindowExW", GetLastError()));
            user_.unregisterClass(className, instance);
            return;
        }
        HDEVNOTIFY notifications[kClassCount] = {};
        bool registered = true;
        for (size_t i = 0; i < kClassCount && registered; ++i) {
            DEV_BROADCAST_DEVICEINTERFACE_W filter{};
            filter.dbcc_size = sizeof filter;
            filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
            filter.dbcc_classguid = kWatchedClasses[i];
            notifications[i] = user_.registerNotification(window, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
            if (notifications[i] == nullptr) {
                fail(errorText("RegisterDeviceNotificationW", GetLastError()));
                registered = false;
            }
        }
        if (registered) {
            windowReady_.store(true, std::memory_order_release);
            ready_.set();
            pump();
        }
        for (HDEVNOTIFY notification : notifications) {
            if (notification != nullptr)
                user_.unregisterNotification(notification);
        }
        user_.destroyWindow(window);
        user_.unregisterClass(className, instance);
        owner_ = nullptr;
    }

    // Delivers the notifications (sent messages, dispatched while the thread
    // looks at its queue) until the object ends.
    void pump()
    {
        HANDLE stop = static_cast<HANDLE>(stop_.nativeHandle());
        for (;;) {
            const DWORD rc = user_.waitForMessages(1, &stop, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
            if (rc != WAIT_OBJECT_0 + 1)
                return;  // stopped, or the wait failed: the watch then polls
            MSG message;
            while (user_.peekMessage(&message, nullptr, 0, 0, PM_REMOVE) != 0) {
                if (message.message == WM_QUIT)
                    return;
                user_.dispatchMessage(&message);
            }
        }
    }

    static thread_local WindowPortEvents* owner_;

    User32 user_;
    Event changed_;
    Event interrupted_;
    Event stop_;
    Event ready_;
    std::atomic<bool> windowReady_{false};
    std::string startError_;  // written by the thread before ready_
    Thread thread_;
};

thread_local WindowPortEvents* WindowPortEvents::owner_ = nullptr;

}  // namespace

std::unique_ptr<PortEvents> openPortEvents(std::string* why)
{
    auto events = std::make_unique<WindowPortEvents>();
    std::string reason;
    if (!events->start(&reason)) {
        if (why != nullptr)
            *why = "no device notifications: " + reason;
        return nullptr;
    }
    return events;
}

}  // namespace tessavo
