# qv_vpn: VPN errors and state, WireGuard profiles, the configuration service,
# usage, the egress checks and the profile catalog. Included from src/vpn/CMakeLists.txt.
add_library(qv_vpn STATIC
  error.cpp
  config.cpp
  catalog.cpp
  json_reader.cpp
  service.cpp
  usage.cpp
  egress.cpp
)
target_link_libraries(qv_vpn PUBLIC qv_options qv_infra qv_auth nlohmann_json::nlohmann_json)
