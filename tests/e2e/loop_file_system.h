// A file system of the test's own for the game directory: an ext4 image on a loop device, which
// a test can fill to the last block or whose files it can make immutable (tests run as root,
// so permissions alone stop no write). Needs root, mkfs.ext4 and a free loop device; without
// them ok() is false and reason() says why, for the test to skip with.
#pragma once

#include <sys/statvfs.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "e2e/e2e_support.h"

namespace brimvale::e2e {

class LoopFileSystem {
 public:
  // A sparse image of `mib` MiB at image, mounted at mount_point (made when missing, and left
  // empty: no lost+found).
  LoopFileSystem(const std::string& image, const std::string& mount_point, uint64_t mib)
      : image_(image), mount_point_(mount_point) {
    if (::geteuid() != 0) {
      reason_ = "mounting a file system needs root";
      return;
    }
    std::error_code ec;
    fs::create_directories(mount_point, ec);
    {
      std::FILE* file = std::fopen(image.c_str(), "wb");
      if (!file) {
        reason_ = "cannot create " + image;
        return;
      }
      std::fclose(file);
      fs::resize_file(image, mib << 20, ec);
    }
    // No blocks reserved for root: what statvfs reports free is what the tests may fill.
    if (!Run("mkfs.ext4 -q -F -m 0 " + image) || !Run("mount -o loop " + image + " " + mount_point)) return;
    mounted_ = true;
    fs::remove(mount_point + "/lost+found", ec);
  }
  ~LoopFileSystem() {
    // Lazily: a process the test killed may still be letting go of its files. The loop device
    // goes with the last use (mount's autoclear).
    if (mounted_) Run("umount -l " + mount_point_);
    std::error_code ec;
    fs::remove(image_, ec);
  }
  LoopFileSystem(const LoopFileSystem&) = delete;
  LoopFileSystem& operator=(const LoopFileSystem&) = delete;

  bool ok() const { return mounted_; }
  const std::string& reason() const { return reason_; }

  uint64_t FreeBytes() const {
    struct statvfs sv {};
    if (::statvfs(mount_point_.c_str(), &sv) != 0) return 0;
    return static_cast<uint64_t>(sv.f_bavail) * sv.f_frsize;
  }

  // Takes all but `leave` bytes of the free space with one file that is allocated, not
  // written (the image stays sparse).
  bool FillLeaving(uint64_t leave, const std::string& name = "filler.bin") {
    const uint64_t free = FreeBytes();
    if (free <= leave) return true;
    return Run("fallocate -l " + std::to_string(free - leave) + " " + mount_point_ + "/" + name);
  }

  // chattr +i / -i on a path of the file system.
  bool SetImmutable(const std::string& path, bool on) {
    return Run(std::string("chattr ") + (on ? "+i " : "-i ") + path);
  }

 private:
  bool Run(const std::string& command) {
    int status = -1;
    std::string out = Capture({"sh", "-c", command + " 2>&1"}, &status);
    if (status == 0) return true;
    reason_ = command + ": " + (out.empty() ? "exit " + std::to_string(status) : out);
    return false;
  }

  std::string image_;
  std::string mount_point_;
  std::string reason_;
  bool mounted_ = false;
};

}  // namespace brimvale::e2e
