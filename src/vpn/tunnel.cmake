# qv_tunnel: the tunnel data path (adapter, UDP socket, engine threads) and the
# preflight handshake probe. Included from src/vpn/CMakeLists.txt.
#
# The adapter has one backend per platform behind embedded/adapter.hpp; only
# the Linux one (/dev/net/tun) is built here. A Windows build adds its Wintun
# backend (embedded/adapter_windows.cpp, loading wintun.dll beside the
# executable) and a Winsock udp_socket in place of the POSIX files.
add_library(qv_tunnel STATIC
  embedded/allowed_ips.cpp
  embedded/datapath.cpp
  embedded/offload.cpp
  preflight.cpp
)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_sources(qv_tunnel PRIVATE
    embedded/adapter_linux.cpp
    embedded/udp_socket_posix.cpp
  )
endif()
target_link_libraries(qv_tunnel PUBLIC qv_options qv_vpn qv_wireguard qv_infra Threads::Threads)

# qv_helper: the elevated tunnel helper (launch, main loop, network settings),
# internet protection and the window process's tunnel facade.
add_library(qv_helper STATIC
  tunnel.cpp
  embedded/launch.cpp
  embedded/mod.cpp
  embedded/network.cpp
  embedded/protocol.cpp
  embedded/staging.cpp
  embedded/tools.cpp
  protection/mod.cpp
)
if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
  target_sources(qv_helper PRIVATE
    embedded/network_linux.cpp
    protection/nftables.cpp
  )
endif()
target_link_libraries(qv_helper PUBLIC qv_options qv_tunnel qv_vpn qv_infra Threads::Threads)
