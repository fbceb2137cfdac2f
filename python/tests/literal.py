"""The nested scans of tests/literal_condense.cpp, transcribed: the reference
the tests check condense and condense_files against.

A table is a list of rows [from, to, cost, removed, marked], in slot order.
"""

INT32_MIN = -(2**31)
INT32_MAX = 2**31 - 1


def mark(first, second, root1, root2):
    for edge in first:
        a, b = edge[0], edge[1]
        if a in (root1, root2) or b in (root1, root2):
            continue
        for other in second:
            if other[0] == a and other[1] == b:
                edge[4] = True
                break


def condense(edges):
    """Returns False at the first cost sum outside 32 bits, where the tool fails."""
    n = len(edges)
    for i in range(n):
        if not edges[i][4]:
            continue
        edges[i][3] = True
        for q in range(n):
            if edges[q][3] or edges[q][1] != edges[i][0]:
                continue
            was_to = edges[q][1]
            edges[q][1] = edges[i][1]
            total = edges[i][2] + edges[q][2]
            if total < INT32_MIN or total > INT32_MAX:
                return False
            edges[q][2] = total
            for j in range(n):
                if not edges[j][3] and edges[j][0] == was_to:
                    edges[j][0] = edges[i][1]
            break
    return True


def table(rows, n_slots=None):
    """rows as literal rows, with zero edges up to n_slots."""
    result = [[f, t, c, False, False] for f, t, c in rows]
    if n_slots is not None:
        result += [[0, 0, 0, False, False] for _ in range(n_slots - len(rows))]
    return result


def condense_reporting(edges):
    """condense, returning for each slot the live slot that took it in at the
    end (the slot extended over it, followed while that one was removed in
    turn), -2 for a removed slot no live slot entered, -1 for the others."""
    n = len(edges)
    into = [-1] * n
    for i in range(n):
        if not edges[i][4]:
            continue
        edges[i][3] = True
        into[i] = -2
        for q in range(n):
            if edges[q][3] or edges[q][1] != edges[i][0]:
                continue
            was_to = edges[q][1]
            edges[q][1] = edges[i][1]
            edges[q][2] += edges[i][2]
            for j in range(n):
                if not edges[j][3] and edges[j][0] == was_to:
                    edges[j][0] = edges[i][1]
            into[i] = q
            break
    for i in range(n):
        while into[i] >= 0 and edges[into[i]][3]:
            into[i] = into[into[i]]
    return into
