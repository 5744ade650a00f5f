#pragma once
// The request and response records of the provisioner and sandbox runtime APIs. Each is
// defined once here: the same definition writes request bodies, reads answers and gives the
// MCP layer the output schema of the tools that return one.
//
// Request bodies leave out optional fields that are empty; answers are read leniently (keys
// matched without regard to letter case, unknown keys ignored, missing keys left empty).

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "error/error.hpp"
#include "json/json.hpp"

namespace corvane::platform {

// ---------------------------------------------------------------------------------------------
// Before a tunnel: the control plane's enrollment and the broker's cluster list

struct EnrollRequest {
  std::string Token;
  std::string CSRPEM;

  static constexpr std::string_view jsonName = "EnrollRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("token", &EnrollRequest::Token),
        json::field("csr_pem", &EnrollRequest::CSRPEM),
    };
  }
};

struct EnrollResponse {
  std::string DeviceCertPEM;
  std::string CACertPEM;
  std::string BridgeURL;
  std::string ExpiresAt;

  static constexpr std::string_view jsonName = "EnrollResponse";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("device_cert_pem", &EnrollResponse::DeviceCertPEM),
        json::field("ca_cert_pem", &EnrollResponse::CACertPEM),
        json::field("bridge_url", &EnrollResponse::BridgeURL),
        json::field("expires_at", &EnrollResponse::ExpiresAt),
    };
  }
};

// One cluster of the broker's list. Its JSON names are part of the decode errors `cluster`
// prints.
struct ClusterInfo {
  std::string ID;
  bool Connected = false;  // the broker's; every listed cluster can be picked
  std::string ConnectedAgo;

  static constexpr std::string_view jsonName = "clusterInfo";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("id", &ClusterInfo::ID),
        json::field("connected", &ClusterInfo::Connected),
        json::field("connected_ago", &ClusterInfo::ConnectedAgo, json::omitEmpty),
    };
  }
};

struct ClusterList {
  std::vector<ClusterInfo> Clusters;

  static constexpr std::string_view jsonName = "clusterList";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("clusters", &ClusterList::Clusters)};
  }
};

// ---------------------------------------------------------------------------------------------
// Provisioner requests

struct CreateRequest {
  std::string SandboxID;
  std::int64_t TTLSeconds = 0;
  std::string RuntimeClass;

  static constexpr std::string_view jsonName = "CreateRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_id", &CreateRequest::SandboxID),
        json::field("ttl_seconds", &CreateRequest::TTLSeconds, json::omitEmpty),
        json::field("runtime_class", &CreateRequest::RuntimeClass, json::omitEmpty),
    };
  }
};

// The binding bodies. Two shapes, each kept byte for byte as the provisioner has always
// received it. The tool's `service_bind` names a service and a version, never values, so an
// empty environment is left out. A stored cluster-default binding (and the one-shot
// `service bind --sandbox`) carries the values the user typed and is posted as stored: the
// environment written even when the file holds none (as null), before the version. One record
// for both would change the bytes one of them sends.
struct BindingRequest {
  std::string Service;
  std::string Version;
  std::map<std::string, std::string> Env;

  static constexpr std::string_view jsonName = "BindingRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("service", &BindingRequest::Service),
        json::field("version", &BindingRequest::Version, json::omitEmpty),
        json::field("env", &BindingRequest::Env, json::omitEmpty),
    };
  }
};

struct StoredBindingRequest {
  std::string Service;
  std::optional<std::map<std::string, std::string>> Env;
  std::string Version;

  static constexpr std::string_view jsonName = "StoredBindingRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("service", &StoredBindingRequest::Service),
        json::field("env", &StoredBindingRequest::Env),
        json::field("version", &StoredBindingRequest::Version, json::omitEmpty),
    };
  }
};

// The secret body; `source` says who staged the value ("mcp", "cli").
struct SecretRequest {
  std::string Name;
  std::string Value;
  std::string Source;

  static constexpr std::string_view jsonName = "SecretRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("name", &SecretRequest::Name),
        json::field("value", &SecretRequest::Value),
        json::field("source", &SecretRequest::Source),
    };
  }
};

// The deploy body: `{}` unless a cluster is named.
struct DeployRequest {
  std::string Cluster;

  static constexpr std::string_view jsonName = "DeployRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("cluster", &DeployRequest::Cluster, json::omitEmpty),
    };
  }
};

// ---------------------------------------------------------------------------------------------
// Provisioner answers

struct SandboxInfo {
  std::string SandboxID;
  std::string SandboxURL;
  std::string Status;
  std::string ExpiresAt;

  static constexpr std::string_view jsonName = "SandboxInfo";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("sandbox_id", &SandboxInfo::SandboxID),
        json::field("sandbox_url", &SandboxInfo::SandboxURL),
        json::field("status", &SandboxInfo::Status),
        json::field("expires_at", &SandboxInfo::ExpiresAt, json::omitEmpty),
    };
  }
  friend bool operator==(const SandboxInfo&, const SandboxInfo&) = default;
};

struct CatalogEntry {
  std::string Kind;
  std::string Name;
  std::string Version;
  std::string Description;
  std::vector<std::string> Tags;
  boost::json::object Extra;

  static constexpr std::string_view jsonName = "CatalogEntry";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("kind", &CatalogEntry::Kind),
        json::field("name", &CatalogEntry::Name),
        json::field("version", &CatalogEntry::Version),
        json::field("description", &CatalogEntry::Description),
        json::field("tags", &CatalogEntry::Tags, json::omitEmpty),
        json::field("extra", &CatalogEntry::Extra, json::omitEmpty),
    };
  }
  friend bool operator==(const CatalogEntry&, const CatalogEntry&) = default;
};

struct BindingResponse {
  std::string Service;
  std::string Version;
  // Absent (written as null) when the provisioner sent none.
  std::optional<std::vector<std::string>> EnvVars;
  std::string ExpiresAt;

  static constexpr std::string_view jsonName = "BindingResponse";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("service", &BindingResponse::Service),
        json::field("version", &BindingResponse::Version, json::omitEmpty),
        json::field("env_vars", &BindingResponse::EnvVars),
        json::field("expires_at", &BindingResponse::ExpiresAt, json::omitEmpty),
    };
  }
  friend bool operator==(const BindingResponse&, const BindingResponse&) = default;
};

struct BuildResponse {
  std::string Image;
  // Written as {} when the provisioner sent none: the tool's output schema says object.
  boost::json::object Manifest;
  std::string Dockerfile;

  static constexpr std::string_view jsonName = "BuildResponse";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("image", &BuildResponse::Image),
        json::field("manifest", &BuildResponse::Manifest),
        json::field("dockerfile", &BuildResponse::Dockerfile, json::omitEmpty),
    };
  }
  friend bool operator==(const BuildResponse&, const BuildResponse&) = default;
};

struct DeployResponse {
  std::string DeploymentID;
  std::string Cluster;
  std::string Name;
  std::string PublicURL;
  std::string Status;
  std::string CreatedAt;

  static constexpr std::string_view jsonName = "DeployResponse";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("deployment_id", &DeployResponse::DeploymentID),
        json::field("cluster", &DeployResponse::Cluster),
        json::field("name", &DeployResponse::Name),
        json::field("public_url", &DeployResponse::PublicURL),
        json::field("status", &DeployResponse::Status),
        json::field("created_at", &DeployResponse::CreatedAt),
    };
  }
  friend bool operator==(const DeployResponse&, const DeployResponse&) = default;
};

// The list wrappers: the operations hand back the inner list, absent when the key was missing
// or null.
struct SandboxListResponse {
  std::optional<std::vector<SandboxInfo>> Sandboxes;

  static constexpr std::string_view jsonName = "SandboxListResponse";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("sandboxes", &SandboxListResponse::Sandboxes)};
  }
};

struct CatalogListResponse {
  std::optional<std::vector<CatalogEntry>> Entries;

  static constexpr std::string_view jsonName = "CatalogListResponse";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("entries", &CatalogListResponse::Entries)};
  }
};

struct NameListResponse {
  std::optional<std::vector<std::string>> Names;

  static constexpr std::string_view jsonName = "NameListResponse";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("names", &NameListResponse::Names)};
  }
};

// The catalog as the terminal commands read it: entries kept as generic objects, whose members
// count only when they have the expected type, and a missing list read as an empty one. Its
// name is part of the decode errors the commands print.
struct catalogReply {
  std::vector<boost::json::object> Entries;

  static constexpr std::string_view jsonName = "catalogReply";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("entries", &catalogReply::Entries)};
  }
};

// A catalog service as the terminal commands show and bind it, taken from a catalogReply
// entry: a member of another type than a string reads as "".
struct CatalogService {
  std::string Name;
  std::string Description;
  std::string Version;
  // The string elements of `env_vars`, in order; others are skipped.
  std::vector<std::string> EnvVars;
  // How many elements `env_vars` holds, strings or not; 0 when it is no array.
  std::size_t EnvVarsDeclared = 0;
};

// What a failed request's body may say; only `message` is read.
struct ErrorResponse {
  std::string Message;

  static constexpr std::string_view jsonName = "ErrorResponse";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("message", &ErrorResponse::Message)};
  }
};

// ---------------------------------------------------------------------------------------------
// Runtime requests

struct ExecRequest {
  std::string Command;
  std::string ID;  // persistent shell session
  std::string ExecDir;
  double Timeout = 0;  // seconds

  static constexpr std::string_view jsonName = "ExecRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("command", &ExecRequest::Command),
        json::field("id", &ExecRequest::ID, json::omitEmpty),
        json::field("exec_dir", &ExecRequest::ExecDir, json::omitEmpty),
        json::field("timeout", &ExecRequest::Timeout, json::omitEmpty),
    };
  }
};

struct FileReadRequest {
  std::string File;
  std::int64_t StartLine = 0;
  std::int64_t EndLine = 0;

  static constexpr std::string_view jsonName = "FileReadRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("file", &FileReadRequest::File),
        json::field("start_line", &FileReadRequest::StartLine, json::omitEmpty),
        json::field("end_line", &FileReadRequest::EndLine, json::omitEmpty),
    };
  }
};

struct FileWriteRequest {
  std::string File;
  std::string Content;  // always written: an empty file is a file
  bool Append = false;

  static constexpr std::string_view jsonName = "FileWriteRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("file", &FileWriteRequest::File),
        json::field("content", &FileWriteRequest::Content),
        json::field("append", &FileWriteRequest::Append, json::omitEmpty),
    };
  }
};

struct FileListRequest {
  std::string Path;
  bool Recursive = false;

  static constexpr std::string_view jsonName = "FileListRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("path", &FileListRequest::Path),
        json::field("recursive", &FileListRequest::Recursive, json::omitEmpty),
    };
  }
};

struct FileFindRequest {
  std::string Path;
  std::string Glob;

  static constexpr std::string_view jsonName = "FileFindRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("path", &FileFindRequest::Path),
        json::field("glob", &FileFindRequest::Glob),
    };
  }
};

struct FileSearchRequest {
  std::string File;
  std::string Regex;

  static constexpr std::string_view jsonName = "FileSearchRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("file", &FileSearchRequest::File),
        json::field("regex", &FileSearchRequest::Regex),
    };
  }
};

struct FileReplaceRequest {
  std::string File;
  std::string OldStr;
  std::string NewStr;

  static constexpr std::string_view jsonName = "FileReplaceRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("file", &FileReplaceRequest::File),
        json::field("old_str", &FileReplaceRequest::OldStr),
        json::field("new_str", &FileReplaceRequest::NewStr),
    };
  }
};

struct BgStartRequest {
  std::string Command;
  std::string ExecDir;
  std::map<std::string, std::string> Env;

  static constexpr std::string_view jsonName = "BgStartRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("command", &BgStartRequest::Command),
        json::field("exec_dir", &BgStartRequest::ExecDir, json::omitEmpty),
        json::field("env", &BgStartRequest::Env, json::omitEmpty),
    };
  }
};

struct PortWaitRequest {
  std::int64_t Port = 0;
  std::int64_t TimeoutSeconds = 0;

  static constexpr std::string_view jsonName = "PortWaitRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("port", &PortWaitRequest::Port),
        json::field("timeout_seconds", &PortWaitRequest::TimeoutSeconds, json::omitEmpty),
    };
  }
};

struct ProjectNameRequest {
  std::string Name;

  static constexpr std::string_view jsonName = "ProjectNameRequest";
  static constexpr auto jsonFields() {
    return std::tuple{json::field("name", &ProjectNameRequest::Name)};
  }
};

struct CodeContextCreateRequest {
  std::string Language;
  std::string ContextID;

  static constexpr std::string_view jsonName = "CodeContextCreateRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("language", &CodeContextCreateRequest::Language, json::omitEmpty),
        json::field("context_id", &CodeContextCreateRequest::ContextID, json::omitEmpty),
    };
  }
};

struct CodeExecRequest {
  std::string Code;
  std::int64_t Timeout = 0;  // seconds

  static constexpr std::string_view jsonName = "CodeExecRequest";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("code", &CodeExecRequest::Code),
        json::field("timeout", &CodeExecRequest::Timeout, json::omitEmpty),
    };
  }
};

// ---------------------------------------------------------------------------------------------
// Runtime answers

struct ExecResult {
  std::string SessionID;
  std::string Status;
  std::string Output;
  std::int64_t ExitCode = 0;

  static constexpr std::string_view jsonName = "ExecResult";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("session_id", &ExecResult::SessionID),
        json::field("status", &ExecResult::Status),
        json::field("output", &ExecResult::Output),
        json::field("exit_code", &ExecResult::ExitCode),
    };
  }
  friend bool operator==(const ExecResult&, const ExecResult&) = default;
};

// The envelope of a shell command's answer.
struct shellResponse {
  bool Success = false;
  std::string Message;
  ExecResult Data;

  static constexpr std::string_view jsonName = "shellResponse";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("success", &shellResponse::Success),
        json::field("message", &shellResponse::Message),
        json::field("data", &shellResponse::Data),
    };
  }
};

struct CodeError {
  std::string Ename;
  std::string Evalue;
  std::vector<std::string> Traceback;

  static constexpr std::string_view jsonName = "CodeError";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("ename", &CodeError::Ename),
        json::field("evalue", &CodeError::Evalue),
        json::field("traceback", &CodeError::Traceback, json::omitEmpty),
    };
  }
  friend bool operator==(const CodeError&, const CodeError&) = default;
};

// One execution's event stream folded into a single answer.
struct CodeExecResult {
  std::string ContextID;
  std::string Status;
  std::int64_t ExecutionCount = 0;
  std::string Stdout;
  std::string Stderr;
  boost::json::object Result;                 // the last expression's MIME bundle; empty when none
  std::vector<boost::json::object> Displays;  // display payloads, whole
  std::optional<CodeError> Error;
  std::int64_t Dropped = 0;

  static constexpr std::string_view jsonName = "CodeExecResult";
  static constexpr auto jsonFields() {
    return std::tuple{
        json::field("context_id", &CodeExecResult::ContextID, json::omitEmpty),
        json::field("status", &CodeExecResult::Status),
        json::field("execution_count", &CodeExecResult::ExecutionCount, json::omitEmpty),
        json::field("stdout", &CodeExecResult::Stdout, json::omitEmpty),
        json::field("stderr", &CodeExecResult::Stderr, json::omitEmpty),
        json::field("result", &CodeExecResult::Result, json::omitEmpty),
        json::field("displays", &CodeExecResult::Displays, json::omitEmpty),
        json::field("error", &CodeExecResult::Error, json::omitEmpty),
        json::field("dropped", &CodeExecResult::Dropped, json::omitEmpty),
    };
  }
  friend bool operator==(const CodeExecResult&, const CodeExecResult&) = default;
};

}  // namespace corvane::platform

namespace corvane::platform {

// What an operation hands back when a failure can still come with a value: a shell command the
// runtime refused with a message still has its output, and an execution whose stream broke off
// still has what arrived before. Reads like Result, except that the value stays usable when
// there is an error.
template <class T>
class Reply {
 public:
  Reply() = default;
  Reply(T value) : value_(std::move(value)) {}               // NOLINT: implicit, like Result's
  Reply(corvane::Error error) : error_(std::move(error)) {}  // NOLINT
  Reply(T value, std::optional<corvane::Error> error)
      : value_(std::move(value)), error_(std::move(error)) {}

  explicit operator bool() const { return !error_; }
  bool has_error() const { return error_.has_value(); }
  // Only after a failure.
  const corvane::Error& error() const { return *error_; }
  const std::optional<corvane::Error>& maybeError() const { return error_; }

  T& value() & { return value_; }
  const T& value() const& { return value_; }
  T&& value() && { return std::move(value_); }
  T& operator*() & { return value_; }
  const T& operator*() const& { return value_; }
  T* operator->() { return &value_; }
  const T* operator->() const { return &value_; }

 private:
  T value_{};
  std::optional<corvane::Error> error_;
};

}  // namespace corvane::platform
