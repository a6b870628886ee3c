#!/bin/sh
# Sets up the current network namespace (a fresh one, made with
# `unshare --net`) as a test link: loopback up, one veth pair with the
# documentation address 192.0.2.1/24 and a route for every multicast group,
# so that joins made in it reach no real network.
set -e
ip link set lo up
ip link add vp-test type veth peer name vp-other
ip link set vp-other up
ip link set vp-test up
ip addr add 192.0.2.1/24 dev vp-test
ip route add 224.0.0.0/4 dev vp-test
