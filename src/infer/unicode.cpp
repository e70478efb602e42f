// TODO: Unicode property tables.
