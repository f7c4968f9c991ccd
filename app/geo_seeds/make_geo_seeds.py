"""Writes the four geo databases that a fresh install starts with.

usage: make_geo_seeds.py LOCATION_DB SITES_TXT OUTPUT_FOLDER

Countries and AS numbers come from Debian's libloc-database. That file and a MaxMind database are
both binary trees over the bits of an address, so one is folded straight into the other.
"""
import collections
import ipaddress
import pathlib
import struct
import sys

PRIVATE_NETWORKS = """0.0.0.0/8 10.0.0.0/8 100.64.0.0/10 127.0.0.0/8 169.254.0.0/16 172.16.0.0/12
    192.168.0.0/16 224.0.0.0/3 ::/127 fc00::/7 fe80::/10 ff00::/8""".split()
IPV4_MAPPED_PATH = [0] * 80 + [1] * 16
NO_NETWORK = 0xFFFFFFFF


class Location:
    """Version 1 of the libloc format: a header of offsets, and tables of fixed-size records."""

    def __init__(self, data):
        if data[:8] != b"LOCDBXX\x01":
            sys.exit("not a location database of version 1")
        self.created, *fields = struct.unpack_from(">Q12x10I", data, 8)
        systems, networks, tree, _, pool = (
            data[start : start + size] for start, size in zip(fields[::2], fields[1::2])
        )
        self.nodes = list(struct.iter_unpack(">III", tree))  # zero, one, network
        self.networks = list(struct.iter_unpack(">2s2xI4x", networks))  # country, AS number
        self.system_names = {
            number: pool[name : pool.index(b"\0", name)]
            for number, name in struct.iter_unpack(">II", systems)
        }


class Tree:
    """A tree is a leaf, which is a tuple of one value, or the index of a pair of trees in `nodes`.

    Equal halves are merged and equal subtrees shared. A value of None means no data.
    """

    def __init__(self, location, values):
        self.nodes = []
        self._indexes = {}
        leaves = [(value,) if value else None for value in values]

        def fold(index, inherited):
            zero, one, network = location.nodes[index]
            if network != NO_NETWORK:
                inherited = leaves[network] or inherited
            return self.join(
                fold(zero, inherited) if zero else inherited,
                fold(one, inherited) if one else inherited,
            )

        whole = fold(0, (None,))
        self.ipv4 = whole
        for bit in IPV4_MAPPED_PATH:
            self.ipv4 = self.halves(self.ipv4)[bit]
        self.ipv6 = self.graft(whole, IPV4_MAPPED_PATH, (None,))

    def join(self, zero, one):
        if zero == one and isinstance(zero, tuple):
            return zero
        index = self._indexes.setdefault((zero, one), len(self.nodes))
        if index == len(self.nodes):
            self.nodes.append((zero, one))
        return index

    def halves(self, tree):
        return (tree, tree) if isinstance(tree, tuple) else self.nodes[tree]

    def graft(self, tree, path, branch):
        if not path:
            return branch
        halves = list(self.halves(tree))
        halves[path[0]] = self.graft(halves[path[0]], path[1:], branch)
        return self.join(*halves)

    def prefixes(self, root, width):
        """Gives each network that has a value, as its value, address bytes and prefix length."""
        pending = [(root, 0, 0)]
        while pending:
            tree, bits, length = pending.pop()
            if not isinstance(tree, tuple):
                zero, one = self.nodes[tree]
                pending += (one, bits * 2 + 1, length + 1), (zero, bits * 2, length + 1)
            elif tree[0] is not None:
                yield tree[0], (bits << width - length).to_bytes(width // 8, "big"), length


def mmdb_head(kind, size):
    extra = b""
    if size >= 285:
        size, extra = 30, struct.pack(">H", size - 285)
    elif size >= 29:
        size, extra = 29, bytes([size - 29])
    return bytes([kind << 5 | size] if kind < 8 else [size, kind - 7]) + extra


def mmdb_text(text):
    return mmdb_head(2, len(text)) + text


def mmdb_unsigned(number, size):
    return mmdb_head({2: 5, 4: 6, 8: 9}[size], size) + number.to_bytes(size, "big")


def mmdb_map(**entries):
    pairs = (mmdb_text(key.encode()) + value for key, value in entries.items())
    return mmdb_head(7, len(entries)) + b"".join(pairs)


def mmdb(tree, database_type, created, encode):
    root = tree.graft(tree.ipv6, [0] * 96, tree.ipv4)
    count = root + 1  # the root was made last, and the file wants it first
    data = bytearray()
    records = {(None,): count}

    def record(half):
        if not isinstance(half, tuple):
            return root - half
        if half not in records:
            records[half] = count + 16 + len(data)
            data.extend(encode(half[0]))
        return records[half]

    search = b"".join(
        record(half).to_bytes(3, "big") for node in reversed(tree.nodes[:count]) for half in node
    )
    metadata = mmdb_map(
        node_count=mmdb_unsigned(count, 4),
        record_size=mmdb_unsigned(24, 2),
        ip_version=mmdb_unsigned(6, 2),
        database_type=mmdb_text(database_type),
        languages=mmdb_head(11, 0),
        description=mmdb_map(en=mmdb_text(b"From the IPFire location database, CC BY-SA 4.0")),
        binary_format_major_version=mmdb_unsigned(2, 2),
        binary_format_minor_version=mmdb_unsigned(0, 2),
        build_epoch=mmdb_unsigned(created, 8),
    )
    return search + bytes(16) + data + b"\xab\xcd\xefMaxMind.com" + metadata


def varint(number):
    return bytes([number]) if number < 128 else bytes([number & 127 | 128]) + varint(number >> 7)


def field(number, content):
    if isinstance(content, int):
        return bytes([number << 3]) + varint(content)
    return bytes([number << 3 | 2]) + varint(len(content)) + content


def dat(lists):
    """GEOIP.dat and GEOSITE.dat have one shape: a message of lists, each a code and its entries."""
    return b"".join(
        field(1, field(1, code.upper()) + b"".join(field(2, entry) for entry in entries))
        for code, entries in sorted(lists.items())
    )


def geoip_dat(countries):
    networks = [
        *countries.prefixes(countries.ipv4, 32),
        *countries.prefixes(countries.ipv6, 128),
        *(
            (b"private", network.network_address.packed, network.prefixlen)
            for network in map(ipaddress.ip_network, PRIVATE_NETWORKS)
        ),
    ]
    lists = collections.defaultdict(list)
    for code, address, length in networks:
        lists[code].append(field(1, address) + field(2, length))
    return dat(lists)


def geosite_dat(text):
    domain_and_below = field(1, 2)
    lists = collections.defaultdict(list)
    for line in text.splitlines():
        if line and not line.startswith(b"#"):
            name, *domains = line.split()
            lists[name] += (domain_and_below + field(2, domain) for domain in domains)
    return dat(lists)


def main(location_db, sites, folder):
    location = Location(location_db.read_bytes())
    countries = Tree(location, (country.strip(b"\0") for country, _ in location.networks))
    systems = Tree(location, (number for _, number in location.networks))

    def country_record(code):
        return mmdb_map(country=mmdb_map(iso_code=mmdb_text(code)))

    def system_record(number):
        return mmdb_map(
            autonomous_system_number=mmdb_unsigned(number, 4),
            autonomous_system_organization=mmdb_text(location.system_names.get(number, b"")),
        )

    files = {
        "GEOIP.dat": geoip_dat(countries),
        "GEOSITE.dat": geosite_dat(sites.read_bytes()),
        "GEOIP.mmdb": mmdb(countries, b"Kestrune-Country", location.created, country_record),
        "ASN.mmdb": mmdb(systems, b"Kestrune-ASN", location.created, system_record),
    }
    folder.mkdir(parents=True, exist_ok=True)
    for name, content in files.items():
        (folder / name).write_bytes(content)


if __name__ == "__main__":
    main(*map(pathlib.Path, sys.argv[1:]))
