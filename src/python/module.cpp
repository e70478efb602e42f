// TODO: the tarvix_rs extension module.
