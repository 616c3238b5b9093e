# qv_manager: the VPN manager, which drives profiles, the configuration
# service, the egress checks and the tunnel helper. Included from
# src/vpn/CMakeLists.txt.
add_library(qv_manager STATIC
  manager.cpp
)
target_link_libraries(qv_manager PUBLIC qv_options qv_vpn qv_tunnel qv_helper qv_infra)
