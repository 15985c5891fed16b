// Placeholder: the output channel comes next.
