// Carries the precompiled header that every component library reuses.
