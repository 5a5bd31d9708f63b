/*
 * Tests dirs::state_dir and dirs::make_state_folder, using HOME and XDG_STATE_HOME values set
 * through ScopedEnv over a fresh TempDir home.
 */
#include "base/dirs.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/env.hpp"
#include "support/temp_dir.hpp"

namespace quarnel {
namespace {

using test::ScopedEnv;
using test::TempDir;

// An absolute XDG_STATE_HOME is used as it is; a relative, empty or unset value falls back to
// HOME/.local/state.
TEST(StateFolder, FollowsXdgStateHomeOnlyWhenAbsolute) {
    const TempDir home;
    const ScopedEnv home_env("HOME", home.path().string());
    {
        const ScopedEnv state_env("XDG_STATE_HOME", (home / "state").string());
        EXPECT_EQ(dirs::state_dir(), home / "state");
    }
    // An empty optional stands for unset, so one loop covers the relative, empty and unset cases.
    for (const std::optional<std::string>& value :
         {std::optional<std::string>("relative/state"), std::optional<std::string>(""),
          std::optional<std::string>()}) {
        const ScopedEnv state_env("XDG_STATE_HOME", value);
        EXPECT_EQ(dirs::state_dir(), home.path() / ".local/state") << value.value_or("(unset)");
    }
}

TEST(StateFolder, IsCreatedPrivateWithItsParentsAndReused) {
    const TempDir home;
    const ScopedEnv home_env("HOME", home.path().string());
    // Unsetting XDG_STATE_HOME forces the HOME fallback, so .local and .local/state must be
    // created as parents.
    const ScopedEnv state_env("XDG_STATE_HOME", std::nullopt);

    const auto folder = dirs::make_state_folder();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, home.path() / ".local/state/quarnel");
    struct stat info {};
    ASSERT_EQ(::stat(folder->c_str(), &info), 0);
    EXPECT_TRUE(S_ISDIR(info.st_mode));
    // 07777 keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so
    // only exactly 0700 passes.
    EXPECT_EQ(info.st_mode & 07777, 0700U);

    // A second call on the existing folder must succeed and return the same path.
    const auto again = dirs::make_state_folder();
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *folder);
}

// A regular file at the state path makes creation fail, and the error text must contain that path.
TEST(StateFolder, NamesTheFolderThatCannotBeMade) {
    const TempDir home;
    test::write_file(home / "state", "a file where a folder should be");
    const ScopedEnv state_env("XDG_STATE_HOME", (home / "state").string());

    const auto folder = dirs::make_state_folder();
    ASSERT_FALSE(folder);
    EXPECT_NE(folder.error().find((home / "state").string()), std::string::npos) << folder.error();
}

} // namespace
} // namespace quarnel
