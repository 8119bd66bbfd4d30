// Sockets on Windows: created without handle inheritance, so that no child
// process gets them.
#include "platform/sockets.h"

#include <winsock2.h>

namespace quill::platform {

NativeSocket open_private_socket(int family, int type, int protocol, std::error_code& ec) {
  SOCKET s = WSASocketW(family, type, protocol, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) {
    ec = std::error_code(WSAGetLastError(), std::system_category());
    return kNoSocket;
  }
  ec.clear();
  return static_cast<NativeSocket>(s);
}

void close_socket(NativeSocket s) {
  if (s != kNoSocket) closesocket(static_cast<SOCKET>(s));
}

// Sockets are created without inheritance here: nothing to mark.
int with_new_sockets_close_on_exec(const std::function<void()>& open_them) {
  open_them();
  return 0;
}

}  // namespace quill::platform
