# qv_vpn (added with the first module)
