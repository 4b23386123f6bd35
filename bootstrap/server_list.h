// The server list: game servers grouped by zone, and the patch servers' addresses.
// Built on the bootstrap worker, then handed over whole; not thread-safe.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace brimvale {

class GameServerList {
 public:
  // A patch server (an entry without a zone).
  class Address {
   public:
    Address() = default;
    Address(std::string ip_, std::string port_) : ip(std::move(ip_)), port(std::move(port_)) {}
    virtual ~Address() = default;
    Address(const Address&) = default;
    Address& operator=(const Address&) = default;
    Address(Address&&) = default;
    Address& operator=(Address&&) = default;

    std::string ip;
    std::string port;  // as the document gives it, not validated
  };

  // A game server of a zone.
  class Server : public Address {
   public:
    Server() = default;
    Server(std::string ip_, std::string port_, std::string name_, std::string ver_, std::string alias_,
           int32_t state_, int32_t type_)
        : Address(std::move(ip_), std::move(port_)),
          name(std::move(name_)),
          ver(std::move(ver_)),
          alias(std::move(alias_)),
          state(state_),
          type(type_) {}
    ~Server() override = default;
    Server(const Server&) = default;
    Server& operator=(const Server&) = default;
    Server(Server&&) = default;
    Server& operator=(Server&&) = default;

    std::string name;
    std::string ver;
    std::string alias;
    int32_t state = 0;
    int32_t type = 0;
  };

  // Zone name -> its servers in document order; zones in byte order of their names.
  std::map<std::string, std::vector<Server>> zones;
  // Zone-less entries in document order.
  std::vector<Address> addresses;

  // Fills the model from a document file. False when the file is not well-formed XML or has no
  // root element; the model is then empty.
  [[nodiscard]] bool Load(const std::string& path);

  // Copies the first server (zones in map order, servers in order) whose alias equals `alias`
  // ignoring ASCII case. False, and `server` untouched, when none matches.
  [[nodiscard]] bool FindByAlias(std::string_view alias, Server* server) const;
};

class CurlEasy;

// Downloads the document at url with a prepared handle, through a temporary file, into `list`
// (empty). False when the transfer fails, the answer is empty, the temporary file cannot be
// written, or the document does not load.
[[nodiscard]] bool FetchServerList(CurlEasy& handle, const std::string& url, int timeout_seconds,
                                   GameServerList* list);

// Reads an integer attribute the way "%d" does: optional blanks, an optional sign and decimal
// digits; anything after them is ignored. A value that does not start with a number gives 0; one
// beyond the 32-bit range saturates.
int32_t ParseLeadingInt(std::string_view text);

}  // namespace brimvale
