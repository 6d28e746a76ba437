// Placeholder until the folder's sources land.
