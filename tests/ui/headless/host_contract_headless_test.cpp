// The window host contract over the headless host.
#include "tests/support/host_contract.h"
#include "ui/headless/headless_host.h"

namespace {

// Forwards the contract's actions to the headless window system that the driver owns, while the
// factory makes a new driver on each call, so boxes recorded through one driver don't turn up in
// another.
class HeadlessDriver final : public tandril::test::HostDriver
{
public:
    tandril::WindowSystem& windowSystem() override { return m_system; }
    void click(int id) override { m_system.click(id); }
    void pressEscape() override { m_system.pressEscape(); }
    void pressEnter() override { m_system.pressEnter(); }
    void requestClose() override { m_system.requestClose(); }
    void focus(int id) override { m_system.focus(id); }
    void holdBoxes(bool hold) override { m_system.holdAllBoxes(hold); }
    int openBoxCount() override { return m_system.openBoxCount(); }
    bool answerBox(int answer) override { return m_system.answerBox(answer); }
    std::vector<tandril::test::ShownBox> boxesShown() override
    {
        // Copied field by field into the contract's own record type, so the shared checks need not
        // know the headless host's box type.
        std::vector<tandril::test::ShownBox> out;
        for (const auto& box : m_system.boxes()) {
            out.push_back({box.text, box.caption, box.icon});
        }
        return out;
    }

private:
    tandril::HeadlessWindowSystem m_system;
};

class HeadlessFactory final : public tandril::test::HostFactory
{
public:
    std::unique_ptr<tandril::test::HostDriver> make() override
    {
        return std::make_unique<HeadlessDriver>();
    }
    std::string name() const override { return "headless"; }
};

// The contract below is given this object's address and uses it when tests run, so it needs static
// lifetime.
HeadlessFactory gHeadless;

} // namespace

TANDRIL_INSTANTIATE_HOST_CONTRACT(Headless, &gHeadless);
