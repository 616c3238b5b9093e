# qv_tunnel (added with the data path)
