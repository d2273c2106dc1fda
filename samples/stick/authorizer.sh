#!/bin/sh
# A service stick's authorizer script. The hub runs it as root at boot, with
# the stick mounted at /mnt/cf; what it prints lands in /var/auth_usb.log.
echo "authorizer: authorizing this hub"
echo "authorized-by=service-stick" >>/mnt/app/client/config.properties
echo "authorizer: done"
