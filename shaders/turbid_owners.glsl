// Owner of sample s by binary search over the domain's owner offsets; the
// includer declares owner_offsets (uvec2 per owner plus one, low word used).
uint turbid_owner_of(uint s, uint owner_count) {
    uint lo = 0;
    uint hi = owner_count;
    while (hi - lo > 1) {
        const uint mid = (lo + hi) / 2;
        if (owner_offsets[mid].x <= s) lo = mid; else hi = mid;
    }
    return lo;
}
