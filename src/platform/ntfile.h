// The native file layer: opens relative to an open folder that never follow a link unless asked,
// file information by handle, reparse points, alternate data streams, final paths and drives.
//
// Linux stand-in: a handle is a file descriptor (an O_PATH one for attribute-only opens, a real
// read open once data is asked for). Symbolic links stand for both symbolic links and junctions
// (a link to a folder by absolute target reads as a junction); other reparse tags and attribute
// bits (cloud placeholders, recall-on-access) are kept in extended attributes that tests and demos
// set; alternate data streams are extended attributes "user.<stream>"; an "oplock break in
// progress" is a marker in the machine root that the instant-freeze layer sets, and every open
// that meets it fails at once with STATUS_OPLOCK_BREAK_IN_PROGRESS instead of waiting.
//
// Drives: C: is <root>/drive_c, Z: is the host's "/", and any other letter L: exists when the
// folder <root>/drive_<l> does (its type in <root>/drive_<l>.type: "fixed" when absent).
//
// File attributes: READONLY is the file's write permission bits (cleared bits = read-only, and
// the platform's own write opens honour it as Windows does, also for root); the other attribute
// bits (HIDDEN, SYSTEM, NOT_CONTENT_INDEXED, ...) live in an extended attribute. The number of
// names is the real inode's link count. A creation time that was set is kept in an extended
// attribute (Linux cannot set a birth time).
//
// Share modes: an advisory table in the machine root that only the platform's own opens, renames
// and deletes honour (Linux cannot deny another program's rename). Only the delete bit is
// modelled: while a handle opened without FILE_SHARE_DELETE is open (a held folder, say), an
// open for DELETE, a rename or a delete by handle of that object fails with a sharing violation
// (32). An entry is dropped when its handle closes or its process dies.
//
// Controlled folder access: a model kept in the registry under the Defender key
// "...\Windows Defender Exploit Guard\Controlled Folder Access" (EnableControlledFolderAccess 1,
// subkeys ProtectedFolders and AllowedApplications whose value names are paths). While it is on,
// a create by NtCreateFileEx inside a protected folder (those listed, and every profile's Desktop,
// Documents, Pictures, Music, Videos and Favorites) by a program not allowed fails with
// STATUS_ACCESS_DENIED (Win32 5).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/sid.h"
#include "platform/ntstatus.h"

namespace veq::platform {


// The Win32 error code of an NTSTATUS (RtlNtStatusToDosErrorNoTeb); an unknown status gives
// ERROR_MR_MID_NOT_FOUND (317).
ErrorCode RtlNtStatusToDosError(NtStatus status);
// FormatMessage(FORMAT_MESSAGE_FROM_SYSTEM) of a Win32 error code: US English, no trailing line
// break; "Unknown error (0x...)" for a code without a text here.
std::string FormatSystemMessage(ErrorCode win32);

// Access rights.
inline constexpr std::uint32_t kFileReadData = 0x1;
inline constexpr std::uint32_t kFileListDirectory = 0x1;
inline constexpr std::uint32_t kFileWriteData = 0x2;
inline constexpr std::uint32_t kFileAppendData = 0x4;
inline constexpr std::uint32_t kFileTraverse = 0x20;
inline constexpr std::uint32_t kFileReadAttributes = 0x80;
inline constexpr std::uint32_t kFileWriteAttributes = 0x100;
inline constexpr std::uint32_t kDelete = 0x10000;
inline constexpr std::uint32_t kReadControl = 0x20000;
inline constexpr std::uint32_t kWriteOwner = 0x80000;
inline constexpr std::uint32_t kSynchronize = 0x100000;
inline constexpr std::uint32_t kAccessSystemSecurity = 0x1000000;
// Create dispositions.
inline constexpr std::uint32_t kFileOpen = 1;
inline constexpr std::uint32_t kFileCreate = 2;
inline constexpr std::uint32_t kFileOpenIf = 3;
// Create results (the I/O status block's Information).
inline constexpr std::uint32_t kFileOpened = 1;
inline constexpr std::uint32_t kFileCreated = 2;
// Share modes.
inline constexpr std::uint32_t kFileShareRead = 1;
inline constexpr std::uint32_t kFileShareWrite = 2;
inline constexpr std::uint32_t kFileShareDelete = 4;
// CreateFile flags.
inline constexpr std::uint32_t kFileFlagBackupSemantics = 0x2000000;
inline constexpr std::uint32_t kFileFlagOpenReparsePoint = 0x200000;
// FileDispositionInfoEx flags.
inline constexpr std::uint32_t kDispositionDelete = 0x1;
inline constexpr std::uint32_t kDispositionPosixSemantics = 0x2;
inline constexpr std::uint32_t kDispositionIgnoreReadonly = 0x10;
// Create options.
inline constexpr std::uint32_t kFileDirectoryFile = 0x1;
inline constexpr std::uint32_t kFileSynchronousIoNonalert = 0x20;
inline constexpr std::uint32_t kFileNonDirectoryFile = 0x40;
inline constexpr std::uint32_t kFileCompleteIfOplocked = 0x100;
inline constexpr std::uint32_t kFileOpenForBackupIntent = 0x4000;
inline constexpr std::uint32_t kFileOpenReparsePoint = 0x200000;
// Object attributes.
inline constexpr std::uint32_t kObjCaseInsensitive = 0x40;
inline constexpr std::uint32_t kObjDontReparse = 0x1000;
// File attributes.
inline constexpr std::uint32_t kAttrReadonly = 0x1;
inline constexpr std::uint32_t kAttrHidden = 0x2;
inline constexpr std::uint32_t kAttrSystem = 0x4;
inline constexpr std::uint32_t kAttrDirectory = 0x10;
inline constexpr std::uint32_t kAttrArchive = 0x20;
inline constexpr std::uint32_t kAttrNormal = 0x80;
inline constexpr std::uint32_t kAttrTemporary = 0x100;
inline constexpr std::uint32_t kAttrNotContentIndexed = 0x2000;
inline constexpr std::uint32_t kAttrReparsePoint = 0x400;
inline constexpr std::uint32_t kAttrOffline = 0x1000;
inline constexpr std::uint32_t kAttrRecallOnOpen = 0x40000;
inline constexpr std::uint32_t kAttrRecallOnDataAccess = 0x400000;
// Reparse tags.
inline constexpr std::uint32_t kTagMountPoint = 0xA0000003;
inline constexpr std::uint32_t kTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kTagDedup = 0x80000013;
inline constexpr std::uint32_t kTagCloud = 0x9000001A;
inline constexpr std::uint32_t kTagProjfs = 0x9000001C;
// GetFileType answers.
inline constexpr std::uint32_t kFileTypeUnknown = 0;
inline constexpr std::uint32_t kFileTypeDisk = 1;
inline constexpr std::uint32_t kFileTypeChar = 2;
inline constexpr std::uint32_t kFileTypePipe = 3;
// GetDriveType answers.
inline constexpr std::uint32_t kDriveUnknown = 0;
inline constexpr std::uint32_t kDriveNoRootDir = 1;
inline constexpr std::uint32_t kDriveRemovable = 2;
inline constexpr std::uint32_t kDriveFixed = 3;
inline constexpr std::uint32_t kDriveRemote = 4;
inline constexpr std::uint32_t kDriveCdrom = 5;
inline constexpr std::uint32_t kDriveRamdisk = 6;
// GetFinalPathNameByHandle forms.
inline constexpr std::uint32_t kVolumeNameDos = 0;  // "\\?\C:\..."
inline constexpr std::uint32_t kVolumeNameNt = 2;   // "\Device\HarddiskVolume3\..."

// An open file, folder or link object. Closed when destroyed.
class FileHandle {
 public:
  // The platform's own handle value, wide enough for a HANDLE; only the platform layer uses it.
  using Native = std::intptr_t;

  FileHandle() = default;
  // Takes over a handle the platform layer opened; it is closed with this object.
  static FileHandle Adopt(Native native) {
    FileHandle h;
    h.native_ = native;
    return h;
  }
  ~FileHandle() { Close(); }
  FileHandle(FileHandle&& o) noexcept : native_(o.native_) { o.native_ = kNone; }
  FileHandle& operator=(FileHandle&& o) noexcept {
    if (this != &o) {
      Close();
      native_ = o.native_;
      o.native_ = kNone;
    }
    return *this;
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;

  bool Valid() const { return native_ >= 0; }
  void Close();
  Native native() const { return native_; }

 private:
  static constexpr Native kNone = -1;
  Native native_ = kNone;
};

// GetFileInformationByHandle; times are FILETIME ticks.
struct ByHandleFileInformation {
  std::uint32_t FileAttributes = 0;
  std::int64_t CreationTime = 0;
  std::int64_t LastAccessTime = 0;
  std::int64_t LastWriteTime = 0;
  std::uint32_t VolumeSerialNumber = 0;
  std::uint32_t FileSizeHigh = 0;
  std::uint32_t FileSizeLow = 0;
  std::uint32_t NumberOfLinks = 0;
  std::uint32_t FileIndexHigh = 0;
  std::uint32_t FileIndexLow = 0;
};

struct FileBasicInfo {
  std::int64_t CreationTime = 0;
  std::int64_t LastAccessTime = 0;
  std::int64_t LastWriteTime = 0;
  std::int64_t ChangeTime = 0;
  std::uint32_t FileAttributes = 0;
};

struct FileAttributeTagInfo {
  std::uint32_t FileAttributes = 0;
  std::uint32_t ReparseTag = 0;
};

struct FileIdInfo {
  std::uint64_t VolumeSerialNumber = 0;
  std::array<std::uint8_t, 16> FileId{};  // little-endian 128-bit ID
};

// One entry of a folder listing by handle.
struct DirEntryInfo {
  std::string FileName;
  std::uint32_t FileAttributes = 0;
  std::uint64_t EndOfFile = 0;
  std::int64_t LastWriteTime = 0;
};

// ---- drives ----
// GetDriveType of a root text such as "C:\\".
std::uint32_t GetDriveType(std::string_view rootPath);
// The NT device name of a drive letter ("\Device\HarddiskVolume3"), like QueryDosDevice.
Result<std::string> QueryDosDevice(char letter);
// Test and demo support: makes drive `letter` (not C or Z) with the given type; returns its host folder.
Result<std::string> AddDrive(char letter, std::uint32_t driveType = kDriveFixed);

// ---- opens ----
// CreateFile for attributes only with backup semantics (folders too), links followed; a drive
// root "C:\\" opens the drive's root folder.
Result<FileHandle> OpenForAttributes(std::string_view path);
// CreateFile for reading (generic read, existing file only), links followed.
Result<FileHandle> OpenForRead(std::string_view path);
// NtCreateFile(FILE_OPEN) relative to `folder`. `name` uses "\" between components; an empty name
// re-opens the object behind `folder`. Errors carry NTSTATUS codes. Honoured: FILE_READ_DATA /
// FILE_LIST_DIRECTORY (a real read open), FILE_DIRECTORY_FILE, FILE_NON_DIRECTORY_FILE,
// FILE_OPEN_REPARSE_POINT, OBJ_CASE_INSENSITIVE, OBJ_DONT_REPARSE. Never waits on an oplock.
Result<FileHandle> NtCreateFile(const FileHandle& folder, std::string_view name, std::uint32_t access,
                                std::uint32_t options, std::uint32_t objectAttributes);
// NtCreateFile with every parameter the guarded file layer uses: dispositions FILE_OPEN,
// FILE_CREATE (fails with STATUS_OBJECT_NAME_COLLISION when anything has the name) and
// FILE_OPEN_IF; FILE_DIRECTORY_FILE makes a folder. Write access (FILE_WRITE_DATA,
// FILE_APPEND_DATA) gives a handle that WriteHandle and SetEndOfFile use and is refused on a
// read-only file; DELETE and the share mode follow the share table above. Information is
// kFileCreated or kFileOpened.
struct NtCreateResult {
  FileHandle Handle;
  std::uint32_t Information = 0;
};
Result<NtCreateResult> NtCreateFileEx(const FileHandle& folder, std::string_view name, std::uint32_t access,
                                      std::uint32_t disposition, std::uint32_t options, std::uint32_t shareAccess,
                                      std::uint32_t objectAttributes);
// CreateFile(OPEN_EXISTING) of a full path with a share mode; kFileFlagBackupSemantics opens
// folders, kFileFlagOpenReparsePoint opens a link as itself (else links are followed).
// Errors are Win32 codes.
Result<FileHandle> CreateFileExisting(std::string_view path, std::uint32_t access, std::uint32_t shareAccess,
                                      std::uint32_t flags);
// ReOpenFile: the object behind an open handle opened again with other access and sharing (reads
// go through the new handle); kFileFlagOpenReparsePoint keeps a link as itself. Win32 errors.
Result<FileHandle> ReOpenFile(const FileHandle& h, std::uint32_t access, std::uint32_t shareAccess,
                              std::uint32_t flags);
// OpenFileById with a 64-bit file ID on the volume of `volumeHint` (attributes only).
// kFileNotFound when no such file is there.
Result<FileHandle> OpenFileById(const FileHandle& volumeHint, std::uint64_t fileId);

// ---- information by handle ----
std::uint32_t GetFileType(const FileHandle& h);
Result<ByHandleFileInformation> GetFileInformationByHandle(const FileHandle& h);
Result<FileBasicInfo> GetFileBasicInfo(const FileHandle& h);
Result<FileAttributeTagInfo> GetFileAttributeTagInfo(const FileHandle& h);
Result<FileIdInfo> GetFileIdInfo(const FileHandle& h);
// FSCTL_READ_FILE_USN_DATA: the stand-in volumes keep no change journal, so this always fails.
Result<std::int64_t> ReadFileUsn(const FileHandle& h);
// FSCTL_GET_REPARSE_POINT: the REPARSE_DATA_BUFFER bytes of a link (symbolic link or junction).
Result<std::string> GetReparsePoint(const FileHandle& h);
// GetFinalPathNameByHandle in the given form.
Result<std::string> GetFinalPathNameByHandle(const FileHandle& h, std::uint32_t form);
// The owner of the file as a SID.
Result<Sid> GetOwnerSid(const FileHandle& h);
// The names in a folder opened with FILE_LIST_DIRECTORY, sorted, without "." and "..".
Result<std::vector<DirEntryInfo>> ListDirectory(const FileHandle& folder);
// Renames the file behind the handle (FileRenameInformation) to a full path on the same drive.
Status RenameByHandle(const FileHandle& h, std::string_view newPath, bool replaceIfExists);

// SetFileInformationByHandle(FileBasicInfo): times of 0 stay unchanged (ChangeTime is ignored);
// attributes of 0 stay unchanged, else they replace READONLY, HIDDEN, SYSTEM, ARCHIVE,
// TEMPORARY, OFFLINE and NOT_CONTENT_INDEXED (NORMAL means none of them).
Status SetFileBasicInfo(const FileHandle& h, const FileBasicInfo& info);
// SetFileInformationByHandle(FileEndOfFileInfo) on a handle opened for writing.
Status SetEndOfFile(const FileHandle& h, std::int64_t size);
// SetFileInformationByHandle(FileDispositionInfoEx): with kDispositionDelete the object's name
// goes at once (POSIX semantics on the stand-in). The object deleted is the one the handle has
// open, wherever its name is now; a name that another file took meanwhile is never deleted. A
// folder that is not empty fails with ERROR_DIR_NOT_EMPTY (145); a read-only file without
// kDispositionIgnoreReadonly with ERROR_ACCESS_DENIED.
Status SetFileDispositionInfoEx(const FileHandle& h, std::uint32_t flags);
// SetFileInformationByHandle(FileDispositionInfo) with DeleteFile true: as above without
// ignoring read-only.
Status SetFileDispositionInfo(const FileHandle& h, bool deleteFile);

// ---- data ----
// ReadFile: up to buf.size() bytes at the current position; 0 at the end of the file.
Result<std::size_t> ReadHandle(const FileHandle& h, std::span<char> buf);
// WriteFile at the current position: the number of bytes written.
Result<std::size_t> WriteHandle(const FileHandle& h, std::string_view data);
// SetFilePointerEx from the start of the file.
Status SeekHandle(const FileHandle& h, std::int64_t offset);
// Reads at most `max` bytes of the alternate data stream `stream` ("Zone.Identifier") of the file
// behind the handle. kFileNotFound when the stream is absent. Never follows a link.
Result<std::string> ReadStream(const FileHandle& file, std::string_view stream, std::size_t max);
Status WriteStream(std::string_view path, std::string_view stream, std::string_view data);
Status RemoveStream(std::string_view path, std::string_view stream);

// ---- model controls (tests, demos and the layers that stand in for Windows facilities) ----
// Gives the file or folder a reparse tag that is not a link (0 removes it).
Status SetReparseTag(std::string_view path, std::uint32_t tag);
// Adds attribute bits the host file system has no room for (recall-on-open, offline, ...).
Status SetExtraAttributes(std::string_view path, std::uint32_t attributes);
// Gives the file the upper 64 bits of a 128-bit file ID, as volumes with 128-bit IDs report them
// (0 removes them).
Status SetFileIdHigh(std::string_view path, std::uint64_t high);
// Marks (or unmarks) an oplock break in progress on the file; opens of it then fail at once.
Status SetOplockBreak(std::string_view path, bool inProgress);

}  // namespace veq::platform
