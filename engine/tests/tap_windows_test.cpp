// The TAP-Windows6 layer on Windows: discovery over adapter keys the test
// writes under the class key of the registry (and removes again), the texts
// when the driver's device file is missing, and the overlapped reader and
// writer over a message-mode named pipe standing in for the device file,
// since Wine has no TAP-Windows6 driver.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/src/l2/tap.hpp"
#include "engine/src/l2/tap_windows.hpp"
#include "engine/src/net/quic.hpp"
#include "engine/src/wakeup.hpp"

namespace korvitane::tap {
namespace {

using namespace std::chrono_literals;

// The tests run the TAP layer from both of its ends. The registry tests write adapter keys through
// the ClassKeys fixture and let list_adapters and TapDevice::open read them back. The pipe tests
// pass the device end of a PipePair to PipePlatform, whose open adopts it as a WindowsTapFile and
// wraps it in a PipeFile. TapDevice then reads and writes through that file, while the test plays
// the adapter on the other end of the pipe. PATIENCE bounds the wait for one frame to come
// through.
constexpr auto PATIENCE = 10s;

// The process id keeps parallel runs apart and the tick count keeps later runs apart. Two calls
// close together can see the same tick, so a caller that needs several names has to add a part of
// its own, as add does with its counter.
std::wstring unique(std::wstring_view stem) {
    return std::wstring(stem) + std::to_wstring(::GetCurrentProcessId()) + L"-" +
           std::to_wstring(::GetTickCount64());
}

// Adapter subkeys of this run under the class key, removed on every path.
class ClassKeys : public ::testing::Test {
protected:
    // Runs after a failed assertion too. It deletes by the names in made_, so adapter keys that
    // belong to the machine are left alone.
    void TearDown() override {
        HKEY key = nullptr;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::wide(ADAPTER_CLASS_KEY).c_str(), 0, KEY_ALL_ACCESS, &key) !=
            ERROR_SUCCESS)
            return;
        for (const std::wstring& name : made_) ::RegDeleteTreeW(key, name.c_str());
        ::RegCloseKey(key);
    }

    void add(std::initializer_list<std::pair<const wchar_t*, std::wstring>> values) {
        const std::wstring name = unique(L"korvitane-test-") + std::to_wstring(made_.size());
        const std::wstring path = win32::wide(ADAPTER_CLASS_KEY) + L"\\" + name;
        HKEY key = nullptr;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                                    nullptr),
                  ERROR_SUCCESS);
        // Recorded once the key exists and before its values are written, so TearDown also removes
        // a key that was only partly filled.
        made_.push_back(name);
        // The size of a REG_SZ value is in bytes and counts the terminating null: "tap0901" has 7
        // characters and is stored as (7 + 1) * 2 = 16 bytes.
        for (const auto& [value, text] : values) {
            ::RegSetValueExW(key, value, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
        }
        ::RegCloseKey(key);
    }

    // The machine may have adapters of its own, so the tests look up their GUIDs instead of
    // counting entries. The pointer leads into the given vector and is valid only as long as that
    // vector is.
    const TapAdapter* find(const std::vector<TapAdapter>& adapters, const std::string& guid) {
        for (const TapAdapter& adapter : adapters)
            if (adapter.guid == guid) return &adapter;
        return nullptr;
    }

    std::vector<std::wstring> made_;
};

const std::string GUID_A = "{6A1F0C2E-1111-4000-8000-00AA00BB0001}";
const std::string GUID_B = "{6A1F0C2E-2222-4000-8000-00AA00BB0002}";
const std::string GUID_HW = "{6A1F0C2E-3333-4000-8000-00AA00BB0003}";

TEST_F(ClassKeys, TapAdaptersAreListedFromTheirKeysAndOtherAdaptersAreNot) {
    add({{L"ComponentId", L"tap0901"},
         {L"NetCfgInstanceId", win32::wide(GUID_A)},
         {L"DriverDesc", L"TAP-Windows Adapter V9"},
         {L"NetworkAddress", L"02-AA-BB-CC-DD-01"}});
    // Ten digits are no MAC: the permanent address is asked next.
    add({{L"ComponentId", L"TAP0901"},
         {L"NetCfgInstanceId", win32::wide(GUID_B)},
         {L"NetworkAddress", L"0123456789"},
         {L"PermanentAddress", L"02aabbccdd02"}});
    // A key under the same class with another ComponentId, which discovery must pass over. The two
    // keys above differ in letter case, so the match on the id has to ignore case.
    add({{L"ComponentId", L"pci\\ven_8086&dev_100e"}, {L"NetCfgInstanceId", win32::wide(GUID_HW)}});

    auto adapters = list_adapters();
    ASSERT_TRUE(adapters) << adapters.error().text();
    const TapAdapter* a = find(*adapters, GUID_A);
    const TapAdapter* b = find(*adapters, GUID_B);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(find(*adapters, GUID_HW), nullptr);
    EXPECT_EQ(a->description, "TAP-Windows Adapter V9");
    EXPECT_EQ(a->path, "\\\\.\\Global\\" + GUID_A + ".tap");
    EXPECT_EQ(a->mac, (MacAddress{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x01}));
    // The second key has no DriverDesc, so the description falls back to a fixed text.
    EXPECT_EQ(b->description, "TAP adapter");
    EXPECT_EQ(b->mac, (MacAddress{0x02, 0xaa, 0xbb, 0xcc, 0xdd, 0x02}));
}

TEST_F(ClassKeys, AnAdapterWhoseDeviceFileIsMissingGivesTheOpenTextWithTheSystemsNumber) {
    add({{L"ComponentId", L"tap0901"}, {L"NetCfgInstanceId", win32::wide(GUID_A)}});
    const std::string path = "\\\\.\\Global\\" + GUID_A + ".tap";
    // Opens the path with the same access, sharing and flags constants as the layer, to learn
    // which number this system gives. The expected error is built from that number, so the test
    // holds whether it runs on Windows or Wine.
    HANDLE probe = ::CreateFileW(win32::wide(path).c_str(), TAP_FILE_ACCESS, TAP_FILE_SHARING, nullptr,
                                 OPEN_EXISTING, TAP_FILE_FLAGS, nullptr);
    ASSERT_EQ(probe, INVALID_HANDLE_VALUE) << "this machine has a TAP-Windows6 driver";
    const std::uint32_t code = win32::last_error();

    // The GUID in other letter case finds the adapter; without braces it does not.
    std::string lower = GUID_A;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto opened = TapDevice::open(lower, MacAddress{0x02, 0, 0, 0, 0, 1});
    ASSERT_FALSE(opened);
    // The path carries the GUID in the registry's spelling, although the lower-case form was asked
    // for: it comes from the adapter that was found, not from the argument.
    EXPECT_EQ(opened.error(), TapError::open(path, code));
    EXPECT_EQ(opened.error().text(), "cannot open TAP device " + path + ": Windows error " + std::to_string(code));

    // Drops the first and last character, leaving 36 of 38. The kind NoAdapter shows that the
    // lookup itself failed, before any device file was tried.
    auto bare = TapDevice::open(GUID_A.substr(1, GUID_A.size() - 2), MacAddress{0x02, 0, 0, 0, 0, 1});
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().kind, TapError::Kind::NoAdapter);
}

TEST(TapControlCode, IsTheDriversMediaStatusCall) {
    EXPECT_EQ(TAP_WIN_IOCTL_SET_MEDIA_STATUS, 0x220018u);
    EXPECT_EQ(TAP_FILE_FLAGS, static_cast<DWORD>(FILE_FLAG_OVERLAPPED | FILE_ATTRIBUTE_SYSTEM));
}

// A message-mode pipe: each write is one frame, as the driver gives them.
struct PipePair {
    // A raw handle, because WindowsTapFile::adopt takes it over; the tests below check that it is
    // closed along with the device.
    HANDLE device = INVALID_HANDLE_VALUE;  // the device file's side, overlapped
    win32::Handle adapter;                 // the adapter's side, the test's

    PipePair() {
        const std::wstring name = L"\\\\.\\pipe\\" + unique(L"korvitane-tap-");
        device = ::CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED,
                                    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 65536, 65536, 0, nullptr);
        // The pipe instance must exist before this call, since OPEN_EXISTING fails otherwise.
        // Opening the client end connects the two at once. Without the overlapped flag, the test's
        // own reads and writes on this end block until done.
        adapter = win32::Handle(
            ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        // A client end starts in byte mode whatever the pipe's type, and a read could then run
        // over the border between two frames.
        DWORD mode = PIPE_READMODE_MESSAGE;
        ::SetNamedPipeHandleState(adapter.get(), &mode, nullptr, nullptr);
    }
};

// The device file over the pipe; the pipe takes no media-status call, so
// this file answers it as the driver would, or refuses it when told to.
class PipeFile final : public TapFile {
public:
    PipeFile(std::shared_ptr<WindowsTapFile> inner, bool refuse_media) : inner_(std::move(inner)), refuse_(refuse_media) {}
    std::expected<void, std::uint32_t> set_media_status(bool connected) override {
        if (refuse_) return inner_->set_media_status(connected);
        return {};
    }
    std::expected<std::size_t, std::uint32_t> read(std::span<std::uint8_t> buffer) override { return inner_->read(buffer); }
    std::expected<std::size_t, std::uint32_t> write(ByteView frame) override { return inner_->write(frame); }
    std::expected<bool, std::uint32_t> write_now(ByteView frame) override { return inner_->write_now(frame); }
    bool reads_at_once() const override { return inner_->reads_at_once(); }
    std::expected<bool, std::uint32_t> wait_readable() override { return inner_->wait_readable(); }
    std::expected<std::optional<std::size_t>, std::uint32_t> read_now(std::span<std::uint8_t> buffer) override {
        return inner_->read_now(buffer);
    }
    int ready_descriptor() const override { return inner_->ready_descriptor(); }
    void cancel() override { inner_->cancel(); }

private:
    std::shared_ptr<WindowsTapFile> inner_;
    bool refuse_;
};

class PipePlatform final : public TapPlatform {
public:
    PipePlatform(HANDLE device, bool refuse_media) : device_(device), refuse_(refuse_media) {}
    std::expected<std::vector<TapAdapter>, TapError> list_adapters() override {
        return std::vector<TapAdapter>{{GUID_A, "TAP adapter", device_path(GUID_A), MacAddress{0x02, 0, 0, 0, 0, 9}}};
    }
    // Adopts the same handle whichever adapter is given, so one platform object serves a single
    // open.
    std::expected<std::shared_ptr<TapFile>, std::uint32_t> open(const TapAdapter&) override {
        auto file = WindowsTapFile::adopt(device_);
        if (!file) return std::unexpected(file.error());
        return std::make_shared<PipeFile>(std::move(*file), refuse_);
    }

private:
    HANDLE device_;
    bool refuse_;
};

Bytes frame_of(std::uint8_t mark, std::size_t size) {
    Bytes frame(size, mark);
    return frame;
}

TEST(WindowsTapFile, FramesGoBothWaysAndCloseEndsAPendingRead) {
    PipePair pipe;
    ASSERT_NE(pipe.device, INVALID_HANDLE_VALUE);
    ASSERT_TRUE(pipe.adapter);
    PipePlatform platform(pipe.device, false);
    auto device = TapDevice::open(platform, GUID_A, std::nullopt);
    ASSERT_TRUE(device) << device.error().text();

    // The frames are 61, 62 and 63 bytes long and filled with their mark, so a joined, cut or
    // repeated frame would fail the comparison.
    for (std::uint8_t mark : {1, 2, 3}) {
        const Bytes sent = frame_of(mark, 60 + mark);
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(pipe.adapter.get(), sent.data(), static_cast<DWORD>(sent.size()), &written, nullptr));
        std::optional<Bytes> taken;
        // take_frame gives nothing until the reader has a frame, hence the polling instead of a
        // single call.
        for (auto until = std::chrono::steady_clock::now() + PATIENCE;
             !taken && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(1ms)) {
            taken = (*device)->take_frame();
        }
        ASSERT_TRUE(taken) << "frame " << int(mark);
        EXPECT_EQ(*taken, sent);
    }

    const Bytes out = frame_of(7, 14);
    ASSERT_TRUE((*device)->inject(out));
    Bytes got(2048);
    DWORD read = 0;
    ASSERT_TRUE(::ReadFile(pipe.adapter.get(), got.data(), static_cast<DWORD>(got.size()), &read, nullptr));
    // ReadFile returns one message, and the buffer is cut to its length so that the comparison
    // covers the size as well as the bytes.
    got.resize(read);
    EXPECT_EQ(got, out);

    // The reader waits in a pending read now; closing cancels it and returns.
    device->reset();
    // A write fails once the other end of the pipe is closed, which shows that the reset released
    // the handle.
    DWORD written = 0;
    EXPECT_FALSE(::WriteFile(pipe.adapter.get(), out.data(), static_cast<DWORD>(out.size()), &written, nullptr))
        << "the device file is still open";
}

void send_from_adapter(PipePair& pipe, const Bytes& frame) {
    DWORD written = 0;
    ASSERT_TRUE(::WriteFile(pipe.adapter.get(), frame.data(), static_cast<DWORD>(frame.size()), &written, nullptr));
}

Bytes read_at_adapter(PipePair& pipe) {
    Bytes got(2048);
    DWORD read = 0;
    EXPECT_TRUE(::ReadFile(pipe.adapter.get(), got.data(), static_cast<DWORD>(got.size()), &read, nullptr));
    got.resize(read);
    return got;
}

// The loop's wait ends for a frame at the device, first on the file's own
// read event and then, once the path's runtime is handed to the loop, in the
// runtime's completion port; the loop takes every frame itself (the reader
// rests, so a wait that missed one would sit out its limit), in order, and
// its frames leave from its own thread.
TEST(WindowsTapFile, TheLoopsOneWaitEndsForFramesWithAndWithoutThePathsPort) {
    PipePair pipe;
    ASSERT_NE(pipe.device, INVALID_HANDLE_VALUE);
    PipePlatform platform(pipe.device, false);
    auto device = TapDevice::open(platform, GUID_A, std::nullopt);
    ASSERT_TRUE(device) << device.error().text();
    auto runtime = net::Runtime::start("korvitane-test", 1);
    ASSERT_TRUE(runtime) << runtime.error();
    auto wake = std::make_shared<Wakeup>();
    (*device)->set_wakeup(wake);
    ASSERT_TRUE(wake->watching());

    std::uint8_t mark = 0;
    auto exchange = [&](const char* phase) {
        for (int i = 0; i < 3; ++i) {
            ++mark;
            const Bytes sent = frame_of(mark, 60 + mark);
            send_from_adapter(pipe, sent);
            std::optional<Bytes> taken;
            for (int waits = 0; !taken && waits < 3; ++waits) {
                EXPECT_TRUE(wake->wait_for(PATIENCE)) << phase << ": the wait sat out its limit";
                taken = (*device)->take_frame();
            }
            ASSERT_TRUE(taken) << phase << ": frame " << int(mark);
            EXPECT_EQ(*taken, sent) << phase;
            EXPECT_FALSE((*device)->take_frame()) << phase;
            const Bytes out = frame_of(static_cast<std::uint8_t>(0x80 | mark), 14 + mark);
            ASSERT_TRUE((*device)->inject(out));
            EXPECT_EQ(read_at_adapter(pipe), out) << phase;
        }
    };
    exchange("own event");
    wake->drive((*runtime)->hand_over());
    ASSERT_TRUE(wake->driving());
    ASSERT_TRUE(wake->watching());
    exchange("port");

    // The port closes though a read waits in it for a frame that never
    // comes; the device then reads its frames without the port.
    (*runtime)->shutdown();
    const Bytes late = frame_of(0x55, 70);
    send_from_adapter(pipe, late);
    std::optional<Bytes> taken;
    for (auto until = std::chrono::steady_clock::now() + PATIENCE; !taken && std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(1ms)) {
        (void)wake->wait_for(1ms);
        taken = (*device)->take_frame();
    }
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, late);
    device->reset();
    EXPECT_FALSE(wake->watching()) << "the closed device's file is watched no longer";
}

// The adapter going away fails the read that waits in the loop's port: the
// loop takes the failure once, the device's reader reports it, and the
// file's watch ends, so the loop's waits sleep again instead of spinning on
// a broken file.
TEST(WindowsTapFile, AReadThatFailsInThePortEndsTheWatchAndTheReaderSaysWhy) {
    PipePair pipe;
    ASSERT_NE(pipe.device, INVALID_HANDLE_VALUE);
    PipePlatform platform(pipe.device, false);
    auto device = TapDevice::open(platform, GUID_A, std::nullopt);
    ASSERT_TRUE(device) << device.error().text();
    auto runtime = net::Runtime::start("korvitane-test", 1);
    ASSERT_TRUE(runtime) << runtime.error();
    auto wake = std::make_shared<Wakeup>();
    wake->drive((*runtime)->hand_over());
    (*device)->set_wakeup(wake);
    ASSERT_TRUE(wake->watching());
    EXPECT_FALSE(wake->wait_for(20ms)) << "nothing to read yet";

    pipe.adapter.reset();
    for (auto until = std::chrono::steady_clock::now() + PATIENCE;
         ((*device)->reader_end() == std::nullopt || wake->watching()) && std::chrono::steady_clock::now() < until;) {
        (void)wake->wait_for(10ms);
        EXPECT_FALSE((*device)->take_frame());
    }
    ASSERT_TRUE((*device)->reader_end());
    EXPECT_TRUE((*device)->reader_end()->starts_with("reading from the adapter failed: ")) << *(*device)->reader_end();
    EXPECT_FALSE(wake->watching());
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(wake->wait_for(50ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 40ms) << "the wait did not sleep";
}

// Frames written without waiting keep their order, and once every slot's
// write is still under way (nobody reads the adapter's side) the next frame
// is refused for the writer to wait on, and taken again once they are done.
TEST(WindowsTapFile, WritesThatDoNotWaitKeepTheirOrderAndRefuseWhenAllAreUnderWay) {
    PipePair pipe;
    ASSERT_NE(pipe.device, INVALID_HANDLE_VALUE);
    auto file = WindowsTapFile::adopt(pipe.device);
    ASSERT_TRUE(file);
    constexpr std::size_t FRAME = 1500;
    constexpr std::size_t LIMIT = 200;  // well past the pipe's 64 KiB and the slots
    std::size_t written = 0;
    for (; written < LIMIT; ++written) {
        auto now = (*file)->write_now(frame_of(static_cast<std::uint8_t>(written), FRAME));
        ASSERT_TRUE(now) << "write " << written << " failed with " << now.error();
        if (!*now) break;
    }
    ASSERT_LT(written, LIMIT) << "every write completed at once: the pipe never filled";
    EXPECT_GE(written, WRITE_SLOTS);
    for (std::size_t i = 0; i < written; ++i) {
        const Bytes got = read_at_adapter(pipe);
        ASSERT_EQ(got, frame_of(static_cast<std::uint8_t>(i), FRAME)) << "frame " << i;
    }
    auto again = (*file)->write_now(frame_of(0xee, 60));
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
    EXPECT_EQ(read_at_adapter(pipe), frame_of(0xee, 60));
}

TEST(WindowsTapFile, ARefusedMediaStatusNamesTheCallAndLeavesNoHandleOpen) {
    PipePair pipe;
    ASSERT_NE(pipe.device, INVALID_HANDLE_VALUE);
    PipePlatform platform(pipe.device, true);
    auto device = TapDevice::open(platform, GUID_A, std::nullopt);
    ASSERT_FALSE(device);
    EXPECT_EQ(device.error().kind, TapError::Kind::Control);
    EXPECT_EQ(device.error().subject, "TAP_IOCTL_SET_MEDIA_STATUS");
    // Only checked to be nonzero, since the number is the system's choice.
    EXPECT_NE(device.error().code, 0u);
    const Bytes out = frame_of(7, 14);
    DWORD written = 0;
    // The failed open must have closed the adopted handle itself, as no device exists to do it
    // later.
    EXPECT_FALSE(::WriteFile(pipe.adapter.get(), out.data(), static_cast<DWORD>(out.size()), &written, nullptr));
}

}  // namespace
}  // namespace korvitane::tap
