#!/usr/bin/python3
"""A tiny DNS server for the local world: answers A queries for the given names with 127.0.0.1,
AAAA queries for them with no record, and everything else with NXDOMAIN. UDP and TCP.

Usage: dns.py READY_FILE NAME...   (listens on 127.0.0.1:53; touches READY_FILE once it does)
Meant for a network namespace of its own, where port 53 of the loopback is free.
"""

import sys
import time

from dnslib import QTYPE, RCODE, RR, A
from dnslib.server import BaseResolver, DNSLogger, DNSServer


class WorldResolver(BaseResolver):
    def __init__(self, names):
        self.names = {n.lower().rstrip(".") for n in names}

    def resolve(self, request, handler):
        reply = request.reply()
        q = request.q
        if str(q.qname).lower().rstrip(".") not in self.names:
            reply.header.rcode = RCODE.NXDOMAIN
        elif q.qtype == QTYPE.A:
            reply.add_answer(RR(q.qname, QTYPE.A, rdata=A("127.0.0.1"), ttl=60))
        return reply


def main():
    ready, names = sys.argv[1], sys.argv[2:]
    resolver = WorldResolver(names)
    logger = DNSLogger(log="-request,-reply,-truncated,-data", prefix=False)
    servers = [DNSServer(resolver, address="127.0.0.1", port=53, tcp=tcp, logger=logger) for tcp in (False, True)]
    for s in servers:
        s.start_thread()
    open(ready, "w").close()
    while all(s.isAlive() for s in servers):
        time.sleep(0.5)


if __name__ == "__main__":
    main()
