#!/usr/bin/python3
"""Tells UDP flows apart by their sizes and timing, as a censor's classifier
would, to measure what the obfuscation still gives away.

    flow_classifier.py TRAIN_PCAP TRAIN_MANIFEST TEST_PCAP TEST_MANIFEST [FLOWS_TSV]
    flow_classifier.py --self-test

A manifest has one line per window of the capture: "START END CLASS KIND"
(seconds since the epoch, the class letter, what made the traffic). Every UDP
flow (one 5-tuple, either direction) whose first datagram falls in a window
takes the window's class; stragglers after the window's end still count with
it. The classifier is trained on the first capture and tested on the second,
so that nothing of a test flow was seen in training.

Feature families (per flow):
  lengths    payload lengths of the first 50 datagrams, signed by direction
             (+ the flow's initiator to the responder, - back), 0 past the end
  residues   the share of all datagrams in each class of length modulo 16
  handshake  the length of the first datagram each way (the handshake pair)
  timing     statistics of the gaps between the first 50 datagrams and the
             delay of the first answer
"""

import bisect
import struct
import sys

N_LENGTHS = 50
FAMILIES = ("lengths", "residues", "handshake", "timing")
TIMING_NAMES = ("iat_mean", "iat_std", "iat_p10", "iat_median", "iat_p90", "iat_max", "first_answer")


def read_pcap(path_or_bytes):
    """Yields (time, src, sport, dst, dport, payload_length) for each UDP
    datagram of a classic pcap capture (Ethernet, Linux cooked or raw IP).
    The length is the UDP header's, so a datagram the snapshot length cut,
    or one sent in IP fragments, still counts whole; later fragments are
    skipped."""
    data = path_or_bytes if isinstance(path_or_bytes, bytes) else open(path_or_bytes, "rb").read()
    if len(data) < 24:
        return
    magic = data[:4]
    if magic in (b"\xd4\xc3\xb2\xa1", b"\x4d\x3c\xb2\xa1"):
        endian = "<"
    elif magic in (b"\xa1\xb2\xc3\xd4", b"\xa1\xb2\x3c\x4d"):
        endian = ">"
    else:
        raise ValueError("not a classic pcap file (pcapng is not read)")
    nanos = magic in (b"\x4d\x3c\xb2\xa1", b"\xa1\xb2\x3c\x4d")
    linktype = struct.unpack(endian + "I", data[20:24])[0] & 0xFFFFFFF
    off = 24
    while off + 16 <= len(data):
        sec, frac, caplen, _ = struct.unpack(endian + "IIII", data[off:off + 16])
        frame = data[off + 16:off + 16 + caplen]
        off += 16 + caplen
        t = sec + frac / (1e9 if nanos else 1e6)
        if linktype == 1:  # Ethernet, with up to two VLAN tags
            p, ethertype = 14, struct.unpack("!H", frame[12:14])[0] if len(frame) >= 14 else 0
            while ethertype in (0x8100, 0x88A8) and len(frame) >= p + 4:
                ethertype = struct.unpack("!H", frame[p + 2:p + 4])[0]
                p += 4
        elif linktype == 113:  # Linux cooked
            p, ethertype = 16, struct.unpack("!H", frame[14:16])[0] if len(frame) >= 16 else 0
        elif linktype in (101, 12):  # raw IP
            p = 0
            ethertype = 0x0800 if frame and frame[0] >> 4 == 4 else 0x86DD
        else:
            raise ValueError("link type %d is not read" % linktype)
        ip = frame[p:]
        if ethertype == 0x0800 and len(ip) >= 20:
            ihl = (ip[0] & 0x0F) * 4
            proto = ip[9]
            frag = struct.unpack("!H", ip[6:8])[0]
            if proto != 17 or frag & 0x1FFF:  # not UDP, or not the first fragment
                continue
            src, dst = ".".join(map(str, ip[12:16])), ".".join(map(str, ip[16:20]))
            udp = ip[ihl:]
        elif ethertype == 0x86DD and len(ip) >= 40:
            nxt, q = ip[6], 40
            # Hop-by-hop, routing and destination options; a fragment header
            # is followed only when it is the first fragment.
            while nxt in (0, 43, 60, 44) and len(ip) >= q + 8:
                if nxt == 44:
                    if struct.unpack("!H", ip[q + 2:q + 4])[0] & 0xFFF8:
                        nxt = None
                        break
                    nxt, q = ip[q], q + 8
                else:
                    nxt, q = ip[q], q + (ip[q + 1] + 1) * 8
            if nxt != 17:
                continue
            src, dst = ip[8:24].hex(), ip[24:40].hex()
            udp = ip[q:]
        else:
            continue
        if len(udp) < 8:
            continue
        sport, dport, ulen = struct.unpack("!HHH", udp[:6])
        yield t, src, sport, dst, dport, max(ulen - 8, 0)


def split_flows(packets, group=lambda t: 0):
    """Groups datagrams by their 5-tuple (either direction) and by group(time),
    in order of their first datagram. Each flow is (group, [(time, +1|-1,
    length)]) with +1 for datagrams from the one that sent first."""
    flows, order = {}, []
    for t, src, sport, dst, dport, length in packets:
        a, b = (src, sport), (dst, dport)
        key = (group(t),) + ((a, b) if a <= b else (b, a))
        if key not in flows:
            flows[key] = (a, [])
            order.append(key)
        initiator, pkts = flows[key]
        pkts.append((t, 1 if a == initiator else -1, length))
    return [(k[0], flows[k][1]) for k in order]


def _quantile(sorted_values, q):
    if not sorted_values:
        return 0.0
    i = q * (len(sorted_values) - 1)
    lo = int(i)
    hi = min(lo + 1, len(sorted_values) - 1)
    return sorted_values[lo] + (sorted_values[hi] - sorted_values[lo]) * (i - lo)


def features(pkts):
    """The feature vector of one flow and the family of each entry."""
    head = pkts[:N_LENGTHS]
    lengths = [d * n for _, d, n in head] + [0] * (N_LENGTHS - len(head))
    residues = [0.0] * 16
    for _, _, n in pkts:
        residues[n % 16] += 1
    residues = [r / len(pkts) for r in residues]
    first_out = next((n for _, d, n in pkts if d > 0), 0)
    first_back = next((n for _, d, n in pkts if d < 0), 0)
    gaps = sorted(1000.0 * (head[i + 1][0] - head[i][0]) for i in range(len(head) - 1))
    if gaps:
        mean = sum(gaps) / len(gaps)
        std = (sum((g - mean) ** 2 for g in gaps) / len(gaps)) ** 0.5
    else:
        mean = std = 0.0
    answer = next((t for t, d, _ in pkts if d < 0), None)
    first_answer = 1000.0 * (answer - pkts[0][0]) if answer is not None else -1.0
    timing = [mean, std, _quantile(gaps, 0.1), _quantile(gaps, 0.5), _quantile(gaps, 0.9),
              gaps[-1] if gaps else 0.0, first_answer]
    vector = lengths + residues + [first_out, first_back] + timing
    family = ["lengths"] * N_LENGTHS + ["residues"] * 16 + ["handshake"] * 2 + ["timing"] * len(timing)
    return vector, family


def feature_names():
    return (["len%02d" % i for i in range(N_LENGTHS)] + ["res%02d" % i for i in range(16)] +
            ["hs_request", "hs_response"] + list(TIMING_NAMES))


def read_manifest(path):
    windows = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 4:
                windows.append((float(parts[0]), float(parts[1]), parts[2], parts[3]))
    return windows


def labelled_flows(pcap, manifest):
    """[(class, kind, vector)] of the flows of a capture, and the count of
    those left out. A datagram belongs to the last window that began before
    it (so a straggler after its window's end still counts with it); the
    same 5-tuple in two windows is two flows. Flows that begin outside
    their window (after its end) are left out."""
    windows = sorted(read_manifest(manifest))
    starts = [w[0] for w in windows]
    packets = list(read_pcap(pcap))
    jumbo = sum(1 for p in packets if p[5] > 1472)
    if jumbo:
        print("warning: %s has %d datagrams longer than a 1500-byte link carries: "
              "segmentation offload was captured unsplit" % (pcap, jumbo))
    out, stray = [], 0
    for i, pkts in split_flows(packets, lambda t: bisect.bisect_right(starts, t) - 1):
        if i < 0 or pkts[0][0] > windows[i][1]:
            stray += 1
            continue
        out.append((windows[i][2], windows[i][3], features(pkts)[0]))
    return out, stray


def evaluate(train, test, out=sys.stdout, flows_tsv=None):
    import numpy as np
    from sklearn.ensemble import RandomForestClassifier
    from sklearn.metrics import confusion_matrix, precision_recall_fscore_support

    family = np.array(features([(0.0, 1, 1)])[1])
    names = feature_names()
    if flows_tsv:
        with open(flows_tsv, "w") as f:
            f.write("set\tclass\tkind\t" + "\t".join(names) + "\n")
            for set_name, rows in (("train", train), ("test", test)):
                for c, k, v in rows:
                    f.write("%s\t%s\t%s\t%s\n" % (set_name, c, k, "\t".join("%g" % x for x in v)))

    def arrays(rows, keep=None):
        rows = [r for r in rows if keep is None or r[0] in keep]
        return (np.array([r[2] for r in rows], dtype=float), np.array([r[0] for r in rows]),
                np.array([r[1] for r in rows]))

    def forest():
        return RandomForestClassifier(n_estimators=300, random_state=1, n_jobs=2)

    p = lambda *a: print(*a, file=out)
    x_tr, y_tr, _ = arrays(train)
    x_te, y_te, k_te = arrays(test)
    classes = sorted(set(y_tr) | set(y_te))
    counts = lambda y: ", ".join("%s %d" % (c, (y == c).sum()) for c in classes)
    p("flows: training %d (%s); test %d (%s)" % (len(y_tr), counts(y_tr), len(y_te), counts(y_te)))

    clf = forest().fit(x_tr, y_tr)
    pred = clf.predict(x_te)
    prec, rec, _, sup = precision_recall_fscore_support(y_te, pred, labels=classes, zero_division=0)
    p("== all classes: accuracy %.3f on the test capture" % (pred == y_te).mean())
    p("   class  precision  recall  test flows")
    for c, pr, rc, s in zip(classes, prec, rec, sup):
        p("   %-5s  %9.3f  %6.3f  %10d" % (c, pr, rc, s))
    p("   confusion (rows: true class, columns: predicted)")
    p("          " + "".join("%6s" % c for c in classes))
    for c, row in zip(classes, confusion_matrix(y_te, pred, labels=classes)):
        p("   %-6s " % c + "".join("%6d" % v for v in row))
    p("   by kind of traffic (test flows: predicted class counts)")
    for k in sorted(set(k_te)):
        m = k_te == k
        p("   %-12s %s" % (k, " ".join("%s:%d" % (c, (pred[m] == c).sum()) for c in classes)))

    imp = clf.feature_importances_
    rng = np.random.default_rng(7)
    base = (pred == y_te).mean()
    p("   importance by family: impurity share, and the accuracy lost when the family's")
    p("   columns are shuffled among the test flows (mean of 5 shuffles)")
    for fam in FAMILIES:
        cols = np.where(family == fam)[0]
        drops = []
        for _ in range(5):
            x_p = x_te.copy()
            perm = rng.permutation(len(x_te))
            x_p[:, cols] = x_te[perm][:, cols]
            drops.append(base - (clf.predict(x_p) == y_te).mean())
        p("   %-10s %6.3f   %+.3f" % (fam, imp[cols].sum(), float(np.mean(drops))))
    top = np.argsort(imp)[::-1][:8]
    p("   strongest single features: " + ", ".join("%s %.3f" % (names[i], imp[i]) for i in top))

    p("== tunnel against other UDP (d): test accuracy, all features and each family alone")
    p("   (balanced accuracy in brackets: the mean of both classes' recall)")
    p("   pair     all            " + "".join("%-15s" % f for f in FAMILIES))
    for t in [c for c in classes if c != "d"]:
        if "d" not in classes:
            break
        xb_tr, yb_tr, _ = arrays(train, {t, "d"})
        xb_te, yb_te, _ = arrays(test, {t, "d"})
        if len(set(yb_tr)) < 2 or len(set(yb_te)) < 2:
            continue
        cells = []
        for cols in [np.arange(len(family))] + [np.where(family == f)[0] for f in FAMILIES]:
            pr = forest().fit(xb_tr[:, cols], yb_tr).predict(xb_te[:, cols])
            acc = (pr == yb_te).mean()
            bal = np.mean([(pr[yb_te == c] == c).mean() for c in (t, "d")])
            cells.append("%.3f (%.3f)" % (acc, bal))
        p("   %s vs d   " % t + "".join("%-15s" % c for c in cells))


def self_test():
    """Checks the capture reader and the features on a capture made here."""
    def frame(t, src, dst, sport, dport, length, frag=0):
        udp = struct.pack("!HHHH", sport, dport, length + 8, 0) + b"\0" * length
        if frag:
            udp = b"\0" * 8  # a later fragment carries no UDP header
        ip = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, frag, 64, 17, 0,
                         bytes(map(int, src.split("."))), bytes(map(int, dst.split(".")))) + udp
        eth = b"\0" * 12 + b"\x08\x00" + ip
        return struct.pack("<IIII", int(t), int(round((t % 1) * 1e6)), len(eth), len(eth)) + eth

    head = struct.pack("<IHHiIII", 0xA1B2C3D4, 2, 4, 0, 0, 65535, 1)
    a, b = "192.0.2.1", "192.0.2.2"
    pcap = head + b"".join([
        frame(10.0, a, b, 40000, 51820, 148 + 68),    # the initiation
        frame(10.010, b, a, 51820, 40000, 92 + 149),  # the response
        frame(10.012, a, b, 40000, 51820, 0, frag=1),  # a later fragment: skipped
        frame(10.030, a, b, 40000, 51820, 40),
        frame(10.040, a, b, 5353, 53, 30),            # another flow
        frame(10.070, b, a, 51820, 40000, 56),
    ])
    pkts = list(read_pcap(pcap))
    assert len(pkts) == 5, pkts
    flows = split_flows(pkts)
    assert [len(f[1]) for f in flows] == [4, 1], flows
    # The same 5-tuple in a later window is a flow of its own, begun by b.
    later = split_flows(pkts, lambda t: 0 if t < 10.05 else 1)
    assert [(g, len(f), f[0][1]) for g, f in later] == [(0, 3, 1), (0, 1, 1), (1, 1, 1)], later
    v, fam = features(flows[0][1])
    assert len(v) == len(fam) == len(feature_names())
    assert v[:5] == [216, -241, 40, -56, 0], v[:5]
    res = v[N_LENGTHS:N_LENGTHS + 16]
    # 216, 40 and 56 leave 8; 241 leaves 1.
    assert res[8] == 0.75 and res[1] == 0.25 and sum(res) == 1.0, res
    assert v[N_LENGTHS + 16:N_LENGTHS + 18] == [216, 241]
    t = dict(zip(TIMING_NAMES, v[N_LENGTHS + 18:]))
    assert abs(t["iat_mean"] - 70.0 / 3) < 1e-6 and abs(t["iat_max"] - 40.0) < 1e-6, t
    assert abs(t["first_answer"] - 10.0) < 1e-6 and abs(t["iat_median"] - 20.0) < 1e-6, t
    single = features(flows[1][1])[0]
    assert single[0] == 30 and single[N_LENGTHS + 17] == 0 and single[-1] == -1.0
    print("flow_classifier self-test: ok")


def main(argv):
    if argv[1:] == ["--self-test"]:
        self_test()
        return 0
    if len(argv) not in (5, 6):
        print(__doc__, file=sys.stderr)
        return 2
    train, stray_tr = labelled_flows(argv[1], argv[2])
    test, stray_te = labelled_flows(argv[3], argv[4])
    if stray_tr or stray_te:
        print("flows outside every window (left out): %d training, %d test" % (stray_tr, stray_te))
    if len({c for c, _, _ in train}) < 2 or not test:
        print("too few flows to train on")
        return 1
    evaluate(train, test, flows_tsv=argv[5] if len(argv) == 6 else None)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
